#pragma once
// Qt side of the dev server: sockets, timers and files. All protocol
// decisions are made by Hub and the helpers in http.h / update_api.h.
#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTimer>
#include <QWebSocketServer>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster_wire.h"
#include "http.h"
#include "signaling.h"
#include "update_api.h"

class QTcpSocket;
class QWebSocket;

namespace palomir::devserver {

// PEM files of the certificate chain and its key.
struct TlsFiles {
  QString cert;
  QString key;
};

struct ServerOptions {
  QHostAddress address = QHostAddress::LocalHost;
  quint16 signal_port = 43128;
  quint16 update_port = 43127;
  IceServers ice_servers;  // fixed entries, and TURN credentials made per hand-out
  HubLimits limits;
  UpdateConfig update;
  std::optional<QDir> downloads;  // none: placeholders for the default setup names
  std::optional<QDir> viewer_dir;  // none: the copy built into the binary
  std::optional<TlsFiles> tls;     // none: plain ws/http
  std::vector<std::string> server_names;  // lower case; besides loopback and the certificate's names
  std::optional<RedisAddress> redis;  // none: this instance alone, all state in memory
};

class Cluster;
class RedisState;

// A QSslConfiguration for serving `files`, and the certificate's names; the
// error says what is wrong with the files.
struct LoadedTls {
  QSslConfiguration config;
  std::vector<std::string> names;
  std::string description;  // subject and end of validity, for the log
};
Result<LoadedTls> load_tls(const TlsFiles& files);

class Server : public QObject {
  Q_OBJECT
 public:
  explicit Server(ServerOptions options, QObject* parent = nullptr);
  ~Server() override;

  // Binds both ports on the address; the error names what failed.
  Result<void> listen();
  quint16 signal_port() const { return signal_tcp_ ? signal_tcp_->serverPort() : 0; }
  quint16 update_port() const { return update_tcp_ ? update_tcp_->serverPort() : 0; }
  QHostAddress address() const { return options_.address; }
  bool secure() const { return options_.tls.has_value(); }
  // Reads the certificate and key again for new connections; live ones keep
  // theirs. On failure the pair in use stays, and the error says why.
  Result<void> reload_tls();

 private:
  Millis now() const { return clock_.elapsed(); }
  std::unique_ptr<QTcpServer> make_tcp_server(bool signaling);
  void accept(QTcpServer& server, bool signaling);
  void refuse(QTcpSocket* socket, int status, const std::string& why, std::vector<std::pair<std::string, std::string>> extra = {});
  void on_head(QTcpSocket* socket, bool signaling);
  void serve_signal_http(QTcpSocket* socket, const HttpRequest& request);
  void serve_update_http(QTcpSocket* socket, const HttpRequest& request);
  void on_websocket();
  void apply(const Actions& actions);
  void ping_all();

  ServerOptions options_;
  SystemRandom random_;
  std::string instance_;  // this instance's name among others sharing Redis
  std::unique_ptr<RedisState> shared_;  // with --redis
  Hub hub_;
  QElapsedTimer clock_;
  std::optional<LoadedTls> tls_;
  std::vector<std::string> host_names_;  // options' names and the certificate's
  std::unique_ptr<QTcpServer> signal_tcp_;
  std::unique_ptr<QTcpServer> update_tcp_;
  QWebSocketServer ws_server_;
  QTimer tick_timer_;
  QTimer ping_timer_;
  ConnId next_id_ = 0;
  QHash<ConnId, QPointer<QWebSocket>> sockets_;
  QHash<ConnId, Millis> last_seen_;
  std::unique_ptr<Cluster> cluster_;  // with --redis
};

}  // namespace palomir::devserver
