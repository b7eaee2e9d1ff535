#pragma once
// Frame channels: one loopback WebSocket per page Channel, served from an
// I/O thread of its own so that frames never wait for the UI thread.
// A page asks for a channel (id + one-time token), connects to
// ws://127.0.0.1:PORT/c/ID?t=TOKEN from our own origin, and from then on
// every send() is one binary WebSocket message, in order.
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "shell/frame_channel.h"

class QWebSocket;
class QWebSocketServer;

namespace palomir::shell {

class SocketChannel;

class ChannelServer : public QObject, public ChannelLookup {
  Q_OBJECT
 public:
  // `origin` is the only page origin allowed to connect.
  explicit ChannelServer(QString origin);
  ~ChannelServer() override;

  // Listens on 127.0.0.1 (port 0 = any); false when it cannot.
  bool listen(uint16_t port = 0);
  uint16_t port() const { return port_; }

  struct Ticket {
    uint64_t id;
    QString url;
  };
  // A new channel waiting for its page to connect.
  Ticket open_channel();

  // A connected channel, or null.
  std::shared_ptr<FrameChannel> find(uint64_t id) override;

 private:
  void on_new_connection();
  QThread io_thread_;
  QObject anchor_;  // lives on io_thread_: the context for work queued there
  std::unique_ptr<QWebSocketServer> server_;  // lives on io_thread_
  QString origin_;
  uint16_t port_ = 0;
  std::mutex mutex_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::shared_ptr<SocketChannel>> channels_;
};

}  // namespace palomir::shell
