#include "frame_channel/channel_server.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <chrono>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "frame_channel/channel_http.h"

namespace palomir::frame_channel {

using namespace std::chrono_literals;

namespace {

// A page that does not connect, or a connection that does not ask, in this
// time is dropped.
constexpr auto kConnectTimeout = 30s;
constexpr auto kRequestTimeout = 10s;

std::string random_token() {
  std::random_device device;  // the kernel's random source on Linux
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 4; ++i) {
    uint32_t word = device();
    for (int j = 0; j < 8; ++j, word >>= 4) token += kHex[word & 15];
  }
  return token;
}

}  // namespace

// One channel's connection, shared by the I/O thread and the senders. The
// socket belongs to the I/O thread; it is only ever posted to under the
// mutex, and the I/O thread detaches it under the same mutex before deleting
// it, so nothing is ever posted to a socket that is gone.
class ChannelPipe {
 public:
  explicit ChannelPipe(std::string token) : token_(std::move(token)) {}

  const std::string& token() const { return token_; }

  bool attach(QTcpSocket* socket) {
    std::lock_guard lock(mutex_);
    if (socket_ != nullptr || closed_) return false;
    socket_ = socket;
    return true;
  }
  void detach() {
    std::lock_guard lock(mutex_);
    socket_ = nullptr;
    closed_ = true;
  }
  bool connected() const {
    std::lock_guard lock(mutex_);
    return socket_ != nullptr && !closed_;
  }

  bool send(std::span<const uint8_t> message) {
    if (message.size() > std::numeric_limits<uint32_t>::max()) return false;
    const auto prefix = message_prefix(static_cast<uint32_t>(message.size()));
    QByteArray data(static_cast<qsizetype>(prefix.size() + message.size()), Qt::Uninitialized);
    std::memcpy(data.data(), prefix.data(), prefix.size());
    if (!message.empty()) std::memcpy(data.data() + prefix.size(), message.data(), message.size());

    std::lock_guard lock(mutex_);
    if (socket_ == nullptr || closed_) return false;
    QTcpSocket* socket = socket_;
    // Queued calls to one object run in the order they were posted.
    return QMetaObject::invokeMethod(
        socket, [socket, data = std::move(data)] { socket->write(data); }, Qt::QueuedConnection);
  }

  // No more messages: the body ends once those already queued are written.
  void finish() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    if (QTcpSocket* socket = socket_) {
      QMetaObject::invokeMethod(socket, [socket] { socket->disconnectFromHost(); }, Qt::QueuedConnection);
    }
  }

 private:
  const std::string token_;
  mutable std::mutex mutex_;
  QTcpSocket* socket_ = nullptr;
  bool closed_ = false;
};

// What find() hands out; when the last holder drops it, the page's body ends.
class ChannelHandle : public FrameChannel {
 public:
  explicit ChannelHandle(std::shared_ptr<ChannelPipe> pipe) : pipe_(std::move(pipe)) {}
  ~ChannelHandle() override { pipe_->finish(); }
  bool send(std::span<const uint8_t> message) override { return pipe_->send(message); }

 private:
  std::shared_ptr<ChannelPipe> pipe_;
};

ChannelServer::ChannelServer(QString origin) : origin_(std::move(origin)) {
  io_thread_.setObjectName("frame-channels");
  anchor_.moveToThread(&io_thread_);
  io_thread_.start();
}

ChannelServer::~ChannelServer() {
  // The server and its sockets belong to the I/O thread: end them there.
  QMetaObject::invokeMethod(&anchor_, [this] {
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, entry] : channels_) entry.pipe->detach();
      channels_.clear();
    }
    if (server_) {
      for (QTcpSocket* socket : server_->findChildren<QTcpSocket*>()) QObject::disconnect(socket, nullptr, nullptr, nullptr);
      server_->close();
      server_.reset();  // deletes the sockets, its children
    }
  }, Qt::BlockingQueuedConnection);
  io_thread_.quit();
  io_thread_.wait();
}

bool ChannelServer::listen(uint16_t port) {
  bool ok = false;
  // Create and bind the server on the I/O thread.
  QMetaObject::invokeMethod(&anchor_, [&] {
    server_ = std::make_unique<QTcpServer>();
    ok = server_->listen(QHostAddress::LocalHost, port);
    port_ = server_->serverPort();
    QObject::connect(server_.get(), &QTcpServer::newConnection, server_.get(), [this] { on_new_connection(); });
  }, Qt::BlockingQueuedConnection);
  return ok;
}

ChannelServer::Ticket ChannelServer::open_channel() {
  uint64_t id = 0;
  std::string token = random_token();
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    channels_[id].pipe = std::make_shared<ChannelPipe>(token);
  }
  QMetaObject::invokeMethod(&anchor_, [this, id] {
    QTimer::singleShot(kConnectTimeout, &anchor_, [this, id] {
      std::lock_guard lock(mutex_);
      auto it = channels_.find(id);
      if (it != channels_.end() && !it->second.pipe->connected() && !it->second.handed_out) {
        it->second.pipe->detach();  // a late connection is refused
        channels_.erase(it);
      }
    });
  }, Qt::QueuedConnection);
  return {id, QString("http://127.0.0.1:%1/c/%2?t=%3").arg(port_).arg(id).arg(QString::fromStdString(token))};
}

std::shared_ptr<FrameChannel> ChannelServer::find(uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(id);
  if (it == channels_.end() || !it->second.pipe->connected()) return nullptr;
  if (auto handle = it->second.handle.lock()) return handle;
  // Handed out before and dropped by every holder: that channel has ended.
  if (it->second.handed_out) return nullptr;
  auto handle = std::make_shared<ChannelHandle>(it->second.pipe);
  it->second.handle = handle;
  it->second.handed_out = true;
  return handle;
}

void ChannelServer::forget(uint64_t id) {
  std::lock_guard lock(mutex_);
  channels_.erase(id);
}

void ChannelServer::on_new_connection() {
  // Runs on the I/O thread.
  while (QTcpSocket* socket = server_->nextPendingConnection()) {
    socket->setParent(server_.get());
    // Small frame messages must not wait for the previous segment's ack.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    auto head = std::make_shared<std::string>();
    auto answered = std::make_shared<bool>(false);
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, head, answered] {
      const QByteArray bytes = socket->readAll();
      if (*answered) return;  // the page sends nothing after its request
      head->append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
      const auto end = head->find("\r\n\r\n");
      if (end == std::string::npos && head->size() <= kMaxChannelRequestHead) return;
      *answered = true;
      on_request(socket, end == std::string::npos ? std::string() : head->substr(0, end + 4));
      head->clear();
    });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, [socket] { socket->deleteLater(); });
    QTimer::singleShot(kRequestTimeout, socket, [socket, answered] {
      if (!*answered) socket->abort();
    });
  }
}

void ChannelServer::on_request(QTcpSocket* socket, const std::string& head) {
  // Runs on the I/O thread.
  const auto request = parse_channel_request(head);
  std::shared_ptr<ChannelPipe> pipe;
  if (request && request->origin == origin_.toStdString()) {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(request->id);
    if (it != channels_.end() && same_token(it->second.pipe->token(), request->token) &&
        it->second.pipe->attach(socket)) {
      pipe = it->second.pipe;
    }
  }
  if (!pipe) {
    socket->write(kChannelRefusal.data(), static_cast<qint64>(kChannelRefusal.size()));
    socket->disconnectFromHost();
    return;
  }
  if (socket->state() != QAbstractSocket::ConnectedState) {  // gone while it asked
    pipe->detach();
    forget(request->id);
    return;
  }
  // Messages are posted to this thread, so the head written now precedes them.
  const std::string response = channel_response_head(origin_.toStdString()) + std::string(kChannelPreamble);
  socket->write(response.data(), static_cast<qint64>(response.size()));
  const uint64_t id = request->id;
  QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, id, pipe] {
    pipe->detach();
    forget(id);
  });
}

}  // namespace palomir::frame_channel
