#pragma once
// Qt side of the dev server: sockets, timers and files. All protocol
// decisions are made by Hub and the helpers in http.h / update_api.h.
#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTimer>
#include <QWebSocketServer>
#include <memory>
#include <optional>

#include "cluster_wire.h"
#include "http.h"
#include "signaling.h"
#include "update_api.h"

class QTcpSocket;
class QWebSocket;

namespace palomir::devserver {

struct ServerOptions {
  quint16 signal_port = 43128;
  quint16 update_port = 43127;
  IceServers ice_servers;  // fixed entries, and TURN credentials made per hand-out
  HubLimits limits;
  UpdateConfig update;
  std::optional<QDir> downloads;  // none: placeholders for the default setup names
  std::optional<QDir> viewer_dir;  // none: the copy built into the binary
  std::optional<RedisAddress> redis;  // none: this instance alone, all state in memory
};

class Cluster;
class RedisState;

class Server : public QObject {
  Q_OBJECT
 public:
  explicit Server(ServerOptions options, QObject* parent = nullptr);
  ~Server() override;

  // Binds both ports on 127.0.0.1; the error names what failed.
  Result<void> listen();
  quint16 signal_port() const { return signal_tcp_.serverPort(); }
  quint16 update_port() const { return update_tcp_.serverPort(); }

 private:
  Millis now() const { return clock_.elapsed(); }
  void accept(QTcpServer& server, bool signaling);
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
  QTcpServer signal_tcp_;
  QTcpServer update_tcp_;
  QWebSocketServer ws_server_;
  QTimer tick_timer_;
  QTimer ping_timer_;
  ConnId next_id_ = 0;
  QHash<ConnId, QPointer<QWebSocket>> sockets_;
  QHash<ConnId, Millis> last_seen_;
  std::unique_ptr<Cluster> cluster_;  // with --redis
};

}  // namespace palomir::devserver
