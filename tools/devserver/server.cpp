#include "server.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QWebSocket>
#include <unistd.h>

#include <cstdio>

#include "cluster.h"
#include "ice_servers.h"
#include "redis_state.h"
#include "tls_files.h"

namespace palomir::devserver {

namespace {

constexpr quint64 kHardMessageCap = 1024 * 1024;  // beyond this Qt closes the socket
constexpr int kHeadTimeoutMs = 10'000;
constexpr int kPingIntervalMs = 15'000;
constexpr Millis kDeadAfterMs = 45'000;
constexpr qint64 kFileChunk = 64 * 1024;
constexpr int kHandshakeTimeoutMs = 10'000;

// One line per thing done or refused; under systemd standard error is the journal.
void log_line(const std::string& text) {
  std::fprintf(stderr, "devserver: %s\n", text.c_str());
  std::fflush(stderr);
}

std::string peer_of(const QTcpSocket* socket) { return socket->peerAddress().toString().toStdString(); }

Result<QByteArray> read_small_file(const QString& name) {
  QFile file(name);
  if (!file.open(QIODevice::ReadOnly)) {
    return fail("cannot read " + name.toStdString() + ": " + file.errorString().toStdString());
  }
  // A certificate chain or key is a few KB; anything huge is the wrong file.
  const QByteArray text = file.read(1024 * 1024 + 1);
  if (text.size() > 1024 * 1024) return fail(name.toStdString() + " is larger than 1 MB");
  return text;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

void respond(QTcpSocket* socket, int status, Headers headers, const std::string& body,
             bool head_only = false) {
  headers.insert(headers.begin(), {"Cache-Control", "no-store"});
  headers.push_back({"X-Content-Type-Options", "nosniff"});
  const std::string head = response_head(status, headers, body.size());
  socket->write(head.data(), static_cast<qint64>(head.size()));
  if (!head_only) socket->write(body.data(), static_cast<qint64>(body.size()));
  socket->disconnectFromHost();
}

void respond_json(QTcpSocket* socket, int status, const std::string& body, Headers extra = {},
                  bool head_only = false) {
  extra.insert(extra.begin(), {"Content-Type", "application/json; charset=utf-8"});
  respond(socket, status, std::move(extra), body, head_only);
}

void respond_text(QTcpSocket* socket, int status, const std::string& body, Headers extra = {}) {
  extra.insert(extra.begin(), {"Content-Type", "text/plain; charset=utf-8"});
  respond(socket, status, std::move(extra), body);
}

// Streams a file without holding it in memory; the socket owns the sender.
class FileSender : public QObject {
 public:
  FileSender(QTcpSocket* socket, std::unique_ptr<QFile> file)
      : QObject(socket), socket_(socket), file_(std::move(file)) {
    connect(socket_, &QTcpSocket::bytesWritten, this, [this] { pump(); });
    pump();
  }

 private:
  void pump() {
    while (socket_->bytesToWrite() < 4 * kFileChunk) {
      const QByteArray chunk = file_->read(kFileChunk);
      if (chunk.isEmpty()) {
        disconnect(socket_, nullptr, this, nullptr);
        socket_->disconnectFromHost();
        return;
      }
      socket_->write(chunk);
    }
  }
  QTcpSocket* socket_;
  std::unique_ptr<QFile> file_;
};

// One path segment of plain characters, as the viewer's files are named, or
// one below common/ (the modules the viewer shares with the agent's pages).
std::optional<QString> viewer_file(const std::string& path) {
  if (path == "/") return QStringLiteral("index.html");
  constexpr std::string_view kCommon = "common/";
  std::string_view rest = std::string_view(path).substr(1);
  const bool common = rest.starts_with(kCommon);
  if (common) rest.remove_prefix(kCommon.size());
  const auto name = plain_file_name(rest, 100);
  if (!name) return std::nullopt;
  return QString::fromStdString(common ? std::string(kCommon) + *name : *name);
}

const Headers kCors = {{"Access-Control-Allow-Origin", "*"}};

// A random name, new at every start, so a restarted instance is a new one.
std::string instance_name(RandomSource& random) {
  std::string name;
  for (int i = 0; i < 2; ++i) {
    const auto word = random.next();
    char part[9];
    std::snprintf(part, sizeof part, "%08x", word ? *word : static_cast<uint32_t>(::getpid() * 2654435761u + i));
    name += part;
  }
  return name;
}

}  // namespace

Server::Server(ServerOptions options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      instance_(instance_name(random_)),
      shared_(options_.redis ? std::make_unique<RedisState>(*options_.redis, instance_, options_.limits.guesses,
                                                            RedisTimes{options_.limits.retired_code_memory, 60'000},
                                                            [this] { return cluster_ && cluster_->ready(); })
                             : nullptr),
      hub_(random_, options_.ice_servers, options_.limits, shared_.get()),
      // TLS, when on, is the listening server's: the WebSocket server sees decrypted sockets.
      ws_server_(QStringLiteral("palomir-devserver"), QWebSocketServer::NonSecureMode) {
  clock_.start();
  connect(&ws_server_, &QWebSocketServer::newConnection, this, &Server::on_websocket);
  tick_timer_.setInterval(250);
  connect(&tick_timer_, &QTimer::timeout, this, [this] { apply(hub_.tick(now())); });
  ping_timer_.setInterval(kPingIntervalMs);
  connect(&ping_timer_, &QTimer::timeout, this, &Server::ping_all);
  if (options_.redis) {
    ClusterHooks hooks{
        .hub = [this]() -> Hub& { return hub_; },
        .apply = [this](const Actions& actions) { apply(actions); },
        .now = [this] { return now(); },
        .next_id = [this] { return ++next_id_; },
        .address = [this](ConnId id) {
          const QPointer<QWebSocket> ws = sockets_.value(id);
          return ws ? ws->peerAddress().toString().toStdString() : std::string("?");
        },
        .send = [this](ConnId id, const std::string& text) { apply({{Action::Kind::Send, id, text, 0}}); },
        .close = [this](ConnId id, uint16_t code) { apply({{Action::Kind::Close, id, {}, code}}); },
    };
    cluster_ = std::make_unique<Cluster>(*options_.redis, instance_,
                                         RedisTimes{options_.limits.retired_code_memory, 60'000}, std::move(hooks));
  }
}

Server::~Server() {
  // Before the sockets and the hub it calls back into.
  cluster_.reset();
}

Result<LoadedTls> load_tls(const TlsFiles& files) {
  auto cert_pem = read_small_file(files.cert);
  if (!cert_pem) return fail(cert_pem.error());
  auto key_pem = read_small_file(files.key);
  if (!key_pem) return fail(key_pem.error());
  auto info = check_tls_pair(std::string_view(cert_pem->constData(), cert_pem->size()),
                             std::string_view(key_pem->constData(), key_pem->size()), system_unix_seconds());
  if (!info) return fail(files.cert.toStdString() + ", " + files.key.toStdString() + ": " + info.error());
  const QList<QSslCertificate> chain = QSslCertificate::fromData(*cert_pem, QSsl::Pem);
  QSslKey key;
  for (QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec, QSsl::Dsa, QSsl::Dh}) {
    key = QSslKey(*key_pem, algorithm, QSsl::Pem, QSsl::PrivateKey);
    if (!key.isNull()) break;
  }
  if (chain.isEmpty() || key.isNull()) return fail(files.key.toStdString() + ": a key of a kind this server cannot use");
  LoadedTls loaded;
  loaded.config = QSslConfiguration::defaultConfiguration();
  loaded.config.setLocalCertificateChain(chain);
  loaded.config.setPrivateKey(key);
  loaded.config.setPeerVerifyMode(QSslSocket::VerifyNone);  // clients bring no certificates
  loaded.config.setProtocol(QSsl::TlsV1_2OrLater);
  loaded.names = std::move(info->names);
  loaded.description = info->subject + ", valid until " +
                       QDateTime::fromSecsSinceEpoch(info->not_after_unix, Qt::UTC).toString(Qt::ISODate).toStdString();
  return loaded;
}

std::unique_ptr<QTcpServer> Server::make_tcp_server(bool signaling) {
  std::unique_ptr<QTcpServer> server;
  if (tls_) {
    auto ssl = std::make_unique<QSslServer>();
    ssl->setSslConfiguration(tls_->config);
    // A client that never finishes its handshake must not hold a socket for long.
    ssl->setHandshakeTimeout(kHandshakeTimeoutMs);
    connect(ssl.get(), &QSslServer::startedEncryptionHandshake, this, [](QSslSocket* socket) {
      connect(socket, &QSslSocket::errorOccurred, socket, [socket](QAbstractSocket::SocketError) {
        if (!socket->isEncrypted()) {
          log_line("TLS handshake with " + peer_of(socket) + " failed: " + socket->errorString().toStdString());
        }
      });
    });
    server = std::move(ssl);
  } else {
    server = std::make_unique<QTcpServer>();
  }
  QTcpServer* raw = server.get();
  // Not newConnection: a TLS server hands a socket over only once its
  // handshake is done, and says so with this one alone.
  connect(raw, &QTcpServer::pendingConnectionAvailable, this, [this, raw, signaling] { accept(*raw, signaling); });
  return server;
}

Result<void> Server::listen() {
  if (options_.tls) {
    auto loaded = load_tls(*options_.tls);
    if (!loaded) return fail(loaded.error());
    tls_ = std::move(*loaded);
  }
  host_names_ = options_.server_names;
  if (tls_) host_names_.insert(host_names_.end(), tls_->names.begin(), tls_->names.end());
  const std::string address = options_.address.toString().toStdString();
  signal_tcp_ = make_tcp_server(true);
  update_tcp_ = make_tcp_server(false);
  for (auto [server, port] : {std::pair{signal_tcp_.get(), options_.signal_port}, std::pair{update_tcp_.get(), options_.update_port}}) {
    if (!server->listen(options_.address, port)) {
      return fail("cannot listen on " + address + ":" + std::to_string(port) + ": " + server->errorString().toStdString());
    }
  }
  const std::string scheme = tls_ ? "wss/https" : "ws/http";
  log_line("listening on " + address + ": signaling and viewer on port " + std::to_string(signal_port()) +
           ", update API on port " + std::to_string(update_port()) + " (" + scheme + ")" +
           (tls_ ? "; certificate " + tls_->description : std::string()));
  tick_timer_.start();
  ping_timer_.start();
  if (cluster_) cluster_->start();
  return {};
}

Result<void> Server::reload_tls() {
  if (!options_.tls) return fail("no certificate to reload: the server runs plain ws/http");
  auto loaded = load_tls(*options_.tls);
  if (!loaded) return fail(loaded.error());
  tls_ = std::move(*loaded);
  for (QTcpServer* server : {signal_tcp_.get(), update_tcp_.get()}) {
    if (auto* ssl = qobject_cast<QSslServer*>(server)) ssl->setSslConfiguration(tls_->config);
  }
  host_names_ = options_.server_names;
  host_names_.insert(host_names_.end(), tls_->names.begin(), tls_->names.end());
  log_line("SIGHUP: certificate reloaded for new connections: " + tls_->description);
  return {};
}

void Server::refuse(QTcpSocket* socket, int status, const std::string& why, Headers extra) {
  log_line("refused " + std::to_string(status) + " to " + peer_of(socket) + ": " + why);
  respond_text(socket, status, why + "\n", std::move(extra));
}

void Server::accept(QTcpServer& server, bool signaling) {
  while (QTcpSocket* socket = server.nextPendingConnection()) {
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    auto* timeout = new QTimer(socket);
    timeout->setSingleShot(true);
    connect(timeout, &QTimer::timeout, socket, [socket] { socket->abort(); });
    timeout->start(kHeadTimeoutMs);
    connect(socket, &QTcpSocket::readyRead, this,
            [this, socket, signaling] { on_head(socket, signaling); });
    // Over TLS the request may have come with the end of the handshake,
    // before this socket was handed over: its readyRead is past.
    if (socket->bytesAvailable() > 0) on_head(socket, signaling);
  }
}

void Server::on_head(QTcpSocket* socket, bool signaling) {
  // Peek, so that a WebSocket upgrade can be handed over with its head intact.
  const QByteArray buffered = socket->peek(static_cast<qint64>(kMaxHeadBytes) + 1);
  const auto length = head_length(std::string_view(buffered.constData(), buffered.size()));
  if (!length) {
    if (static_cast<std::size_t>(buffered.size()) > kMaxHeadBytes) {
      disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
      refuse(socket, 431, "request head too large");
    }
    return;
  }
  disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
  for (QTimer* timer : socket->findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) timer->deleteLater();
  auto request = parse_request_head(std::string_view(buffered.constData(), *length));
  if (!request) {
    refuse(socket, 400, "bad request");
    return;
  }
  if (!is_served_host(request->header("host"), host_names_)) {
    refuse(socket, 421, "this server does not answer for that host name");
    return;
  }
  if (signaling && request->path == "/ws" && request->is_websocket_upgrade()) {
    if (!is_allowed_origin(request->header("origin"), host_names_)) {
      refuse(socket, 403, "origin not allowed");
      return;
    }
    disconnect(socket, nullptr, this, nullptr);
    disconnect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // Qt writes a frame's header and payload apart; with Nagle's algorithm
    // the payload waited for the peer's delayed ACK, 40 ms per message.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    ws_server_.handleConnection(socket);
    return;
  }
  socket->read(static_cast<qint64>(*length));
  if (signaling) {
    serve_signal_http(socket, *request);
  } else {
    serve_update_http(socket, *request);
  }
}

void Server::serve_signal_http(QTcpSocket* socket, const HttpRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    respond_text(socket, 405, "method not allowed\n", {{"Allow", "GET, HEAD"}});
    return;
  }
  if (request.path == "/ws") {
    respond_text(socket, 400, "WebSocket connections only\n");
    return;
  }
  const auto name = viewer_file(request.path);
  QByteArray body;
  bool found = false;
  if (name) {
    QFile file(options_.viewer_dir ? options_.viewer_dir->filePath(*name) : ":/viewer/" + *name);
    if (QFileInfo(file).isFile() && file.open(QIODevice::ReadOnly)) {
      body = file.readAll();
      found = true;
    }
  }
  if (!found) {
    respond_text(socket, 404, "not found\n");
    return;
  }
  const std::string file_name = name->toStdString();
  Headers headers = {{"Content-Type", content_type_for(file_name)},
                     {"Referrer-Policy", "no-referrer"}};
  if (file_name.ends_with(".html")) {
    // The Host header is a checked authority (loopback or one of the server's names), safe to repeat here.
    const std::string host = request.header("host");
    headers.push_back({"Content-Security-Policy",
                       "default-src 'self'; connect-src 'self' " + std::string(tls_ ? "wss://" : "ws://") + host +
                           "; img-src 'self' blob: data:; style-src 'self'; script-src 'self'; "
                           "object-src 'none'; base-uri 'none'; frame-ancestors 'none'"});
  }
  respond(socket, 200, std::move(headers), body.toStdString(), request.method == "HEAD");
}

void Server::serve_update_http(QTcpSocket* socket, const HttpRequest& request) {
  if (request.method == "OPTIONS") {
    Headers headers = kCors;
    headers.push_back({"Access-Control-Allow-Methods", "GET, HEAD, OPTIONS"});
    headers.push_back({"Access-Control-Allow-Headers", "*"});
    headers.push_back({"Access-Control-Max-Age", "600"});
    respond(socket, 204, std::move(headers), {});
    return;
  }
  const bool head_only = request.method == "HEAD";
  if (request.method != "GET" && !head_only) {
    Headers headers = kCors;
    headers.push_back({"Allow", "GET, HEAD, OPTIONS"});
    respond_text(socket, 405, "method not allowed\n", std::move(headers));
    return;
  }
  if (request.path == "/api/agent/latest") {
    const HttpAnswer answer = answer_latest(options_.update, request.query);
    respond_json(socket, answer.status, answer.body, kCors, head_only);
    return;
  }
  if (const auto name = download_name(request.path)) {
    const QString file_name = QString::fromStdString(*name);
    Headers headers = kCors;
    headers.push_back({"Content-Type", content_type_for(*name)});
    headers.push_back({"Content-Disposition", "attachment; filename=\"" + *name + "\""});
    headers.push_back({"Cache-Control", "no-store"});
    headers.push_back({"X-Content-Type-Options", "nosniff"});
    if (options_.downloads) {
      auto file = std::make_unique<QFile>(options_.downloads->filePath(file_name));
      if (QFileInfo(*file).isFile() && file->open(QIODevice::ReadOnly)) {
        const std::string head = response_head(200, headers, static_cast<std::size_t>(file->size()));
        socket->write(head.data(), static_cast<qint64>(head.size()));
        if (head_only) {
          socket->disconnectFromHost();
        } else {
          new FileSender(socket, std::move(file));
        }
        return;
      }
    } else {
      // Without a downloads folder the default setup links still lead somewhere.
      const UpdateConfig& update = options_.update;
      const UpdateInfo* linux = update.linux ? &*update.linux : nullptr;
      for (const UpdateInfo* info : std::initializer_list<const UpdateInfo*>{&update.macos, &update.windows, linux}) {
        if (info != nullptr && info->setup_url && *info->setup_url == request.path) {
          const std::string body = "Palomir Agent " + info->latest + " (development placeholder)\n";
          const std::string head = response_head(200, headers, body.size());
          socket->write(head.data(), static_cast<qint64>(head.size()));
          if (!head_only) socket->write(body.data(), static_cast<qint64>(body.size()));
          socket->disconnectFromHost();
          return;
        }
      }
    }
  }
  respond_json(socket, 404, Json{{"error", "찾을 수 없습니다."}}.dump(), kCors, head_only);
}

void Server::on_websocket() {
  while (QWebSocket* ws = ws_server_.nextPendingConnection()) {
    ws->setParent(this);
    ws->setMaxAllowedIncomingMessageSize(kHardMessageCap);
    ws->setMaxAllowedIncomingFrameSize(kHardMessageCap);
    const ConnId id = ++next_id_;
    sockets_.insert(id, ws);
    last_seen_.insert(id, now());
    hub_.opened(id, now(), ws->peerAddress().toString().toStdString());
    connect(ws, &QWebSocket::textMessageReceived, this, [this, id](const QString& message) {
      last_seen_[id] = now();
      const QByteArray utf8 = message.toUtf8();
      apply(hub_.text(id, std::string_view(utf8.constData(), utf8.size()), now()));
    });
    connect(ws, &QWebSocket::binaryMessageReceived, this, [this, id](const QByteArray&) {
      last_seen_[id] = now();
      apply(hub_.binary(id, now()));
    });
    connect(ws, &QWebSocket::pong, this, [this, id] { last_seen_[id] = now(); });
    connect(ws, &QWebSocket::disconnected, this, [this, id, ws] {
      sockets_.remove(id);
      last_seen_.remove(id);
      apply(hub_.closed(id));
      ws->deleteLater();
    });
  }
}

void Server::apply(const Actions& actions) {
  for (const Action& action : actions) {
    if (cluster_ && cluster_->handle(action)) continue;
    const QPointer<QWebSocket> ws = sockets_.value(action.to);
    if (!ws) continue;
    if (action.kind == Action::Kind::Send) {
      ws->sendTextMessage(QString::fromUtf8(action.text.data(), static_cast<qsizetype>(action.text.size())));
    } else {
      ws->close(static_cast<QWebSocketProtocol::CloseCode>(action.close_code));
    }
  }
}

void Server::ping_all() {
  const Millis t = now();
  std::vector<QPointer<QWebSocket>> silent;
  for (auto it = sockets_.begin(); it != sockets_.end(); ++it) {
    if (!it.value()) continue;
    if (t - last_seen_.value(it.key(), t) > kDeadAfterMs) {
      silent.push_back(it.value());
    } else {
      it.value()->ping();
    }
  }
  // A peer that stopped answering pings is gone; dropping it runs the same
  // paths as a clean disconnect (outside the loop: abort may signal at once).
  for (const QPointer<QWebSocket>& ws : silent) {
    if (ws) ws->abort();
  }
}

}  // namespace palomir::devserver
