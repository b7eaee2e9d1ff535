#include "shell/channel_server.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QPointer>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>

#include <random>

namespace palomir::shell {

class SocketChannel : public FrameChannel {
 public:
  explicit SocketChannel(QString token) : token_(std::move(token)) {}

  bool send(std::span<const uint8_t> message) override {
    if (closed_.load()) return false;
    QPointer<QWebSocket> socket;
    {
      std::lock_guard lock(mutex_);
      socket = socket_;
    }
    if (!socket) return false;
    QByteArray data(reinterpret_cast<const char*>(message.data()), static_cast<qsizetype>(message.size()));
    // Queued to the socket's thread; queued calls keep their order.
    const bool posted = QMetaObject::invokeMethod(
        socket.data(),
        [socket, data = std::move(data)] {
          if (socket) socket->sendBinaryMessage(data);
        },
        Qt::QueuedConnection);
    return posted && !closed_.load();
  }

  const QString& token() const { return token_; }
  bool connected() const {
    std::lock_guard lock(mutex_);
    return !socket_.isNull();
  }
  bool attach(QWebSocket* socket) {
    std::lock_guard lock(mutex_);
    if (socket_ || closed_.load()) return false;
    socket_ = socket;
    return true;
  }
  void close() { closed_.store(true); }

 private:
  QString token_;
  mutable std::mutex mutex_;
  QPointer<QWebSocket> socket_;
  std::atomic<bool> closed_{false};
};

namespace {

QString random_token() {
  std::random_device device;  // the kernel's random source on Linux
  QString token;
  for (int i = 0; i < 4; ++i) token += QString("%1").arg(device(), 8, 16, QChar('0'));
  return token;
}

}  // namespace

ChannelServer::ChannelServer(QString origin) : origin_(std::move(origin)) {
  io_thread_.setObjectName("frame-channels");
  anchor_.moveToThread(&io_thread_);
  io_thread_.start();
}

ChannelServer::~ChannelServer() {
  if (server_) {
    // The server and its sockets belong to the I/O thread: end them there.
    QMetaObject::invokeMethod(&anchor_, [this] {
      server_->close();
      server_.reset();
    }, Qt::BlockingQueuedConnection);
  }
  io_thread_.quit();
  io_thread_.wait();
}

bool ChannelServer::listen(uint16_t port) {
  bool ok = false;
  // Create and bind the server on the I/O thread.
  QMetaObject::invokeMethod(&anchor_, [&] {
    server_ = std::make_unique<QWebSocketServer>("palomir-frames", QWebSocketServer::NonSecureMode);
    ok = server_->listen(QHostAddress::LocalHost, port);
    port_ = server_->serverPort();
    QObject::connect(server_.get(), &QWebSocketServer::newConnection, server_.get(), [this] { on_new_connection(); });
  }, Qt::BlockingQueuedConnection);
  return ok;
}

ChannelServer::Ticket ChannelServer::open_channel() {
  std::lock_guard lock(mutex_);
  const uint64_t id = next_id_++;
  auto channel = std::make_shared<SocketChannel>(random_token());
  channels_[id] = channel;
  return {id, QString("ws://127.0.0.1:%1/c/%2?t=%3").arg(port_).arg(id).arg(channel->token())};
}

std::shared_ptr<FrameChannel> ChannelServer::find(uint64_t id) {
  std::lock_guard lock(mutex_);
  auto it = channels_.find(id);
  if (it == channels_.end() || !it->second->connected()) return nullptr;
  return it->second;
}

void ChannelServer::on_new_connection() {
  // Runs on the I/O thread.
  while (QWebSocket* socket = server_->nextPendingConnection()) {
    socket->setParent(server_.get());
    const QUrl url = socket->requestUrl();
    const QString path = url.path();
    const QString token = QUrlQuery(url).queryItemValue("t");
    bool ok_id = false;
    const uint64_t id = path.startsWith("/c/") ? path.mid(3).toULongLong(&ok_id) : 0;

    std::shared_ptr<SocketChannel> channel;
    if (ok_id && socket->origin() == origin_) {
      std::lock_guard lock(mutex_);
      auto it = channels_.find(id);
      if (it != channels_.end() && it->second->token() == token) channel = it->second;
    }
    if (!channel || !channel->attach(socket)) {
      socket->close(QWebSocketProtocol::CloseCodePolicyViolated);
      socket->deleteLater();
      continue;
    }
    QObject::connect(socket, &QWebSocket::disconnected, socket, [this, id, channel, socket] {
      channel->close();
      {
        std::lock_guard lock(mutex_);
        channels_.erase(id);
      }
      socket->deleteLater();
    });
  }
}

}  // namespace palomir::shell
