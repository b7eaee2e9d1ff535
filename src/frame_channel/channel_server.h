#pragma once
// Frame channels: one loopback HTTP connection per page Channel, served from
// an I/O thread of its own so that frames never wait for the UI thread.
// A page asks for a channel (id + one-time token), fetches
// http://127.0.0.1:PORT/c/ID?t=TOKEN from our own origin and reads the
// streamed body; every send() is one length-prefixed message in it, in order
// (wire form in channel_http.h).
//
// The connection lives while the page reads and native code holds the
// channel: once every holder handed out by find() has dropped it (the stream
// thread ended), the body ends, so finished streams never pile up connections.
#include <QObject>
#include <QString>
#include <QThread>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "frame_channel/channel_lookup.h"

class QTcpServer;
class QTcpSocket;

namespace palomir::frame_channel {

class ChannelPipe;
class ChannelHandle;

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

  // The channel while its page is connected and native code still holds it
  // (or has not taken it yet); otherwise null.
  std::shared_ptr<FrameChannel> find(uint64_t id) override;

 private:
  struct Entry {
    std::shared_ptr<ChannelPipe> pipe;
    std::weak_ptr<ChannelHandle> handle;
    bool handed_out = false;
  };
  void on_new_connection();
  void on_request(QTcpSocket* socket, const std::string& head);
  void forget(uint64_t id);

  QThread io_thread_;
  QObject anchor_;  // lives on io_thread_: the context for work queued there
  std::unique_ptr<QTcpServer> server_;  // lives on io_thread_
  QString origin_;
  uint16_t port_ = 0;
  std::mutex mutex_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, Entry> channels_;
};

}  // namespace palomir::frame_channel
