#pragma once
// Several instances of one service on Qt's event loop: this instance's
// heartbeat in Redis, its inbox (a pub/sub channel) and the connections that
// cross to other instances.
//
// A session lives on the instance its agent is connected to. A supporter
// connected elsewhere joins through its own instance, which finds the
// holder in Redis and from then on passes the supporter's messages there
// (Hub's Route actions); the holder's Hub sees that supporter as one more
// connection (a "ghost") whose frames travel back the same way.
//
// Pub/sub rather than streams: a signaling message is only worth anything
// while both ends are connected, and the only loss pub/sub has is a broken
// link to Redis or a dead instance, which end the crossing sessions anyway
// (both ends are told by a close, as when their own server goes away). A
// stream would keep what nobody can use any more and need trimming.
#include <QObject>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "cluster_wire.h"
#include "heartbeat.h"
#include "redis_state.h"
#include "signaling.h"

struct redisAsyncContext;
class RedisQtAdapter;

namespace palomir::devserver {

struct ClusterHooks {
  std::function<Hub&()> hub;
  std::function<void(const Actions&)> apply;
  std::function<Millis()> now;
  std::function<ConnId()> next_id;
  std::function<std::string(ConnId)> address;  // peer address of a connection of ours
  std::function<void(ConnId, const std::string&)> send;
  std::function<void(ConnId, uint16_t)> close;
};

class Cluster : public QObject {
 public:
  // Instances are held alive by a key that expires kAliveMs after the last
  // heartbeat (every kBeatMs, see Heartbeat); linked instances are checked
  // every kBeatMs, so a dead one is noticed within kAliveMs + kBeatMs.
  static constexpr int kBeatMs = Heartbeat::kBeatMs;
  static constexpr int kAliveMs = Heartbeat::kAliveMs;
  static constexpr int kReconnectMs = 500;

  Cluster(RedisAddress address, std::string name, RedisTimes times, ClusterHooks hooks, QObject* parent = nullptr);
  ~Cluster() override;

  void start();
  // Subscribed to its inbox and its heartbeat is set: others can reach it.
  bool ready() const;
  const std::string& name() const { return name_; }

  // Takes the actions that concern other instances (routes, and frames for
  // ghosts); false: a local connection's, for the caller.
  bool handle(const Action& action);

 private:
  struct Link;  // one async connection with its adapter

  void connect_links();
  void on_up(Link& link);
  void on_down(Link& link);
  void beat();
  void check_ready();
  void refresh();
  void restore_retired();
  void on_inbox(std::string_view payload);
  void publish(const std::string& instance, const Envelope& envelope);
  void instance_lost(const std::string& instance);
  void all_lost();
  void drop_ghost(ConnId ghost);

  RedisAddress address_;
  std::string name_;
  RedisTimes times_;
  ClusterHooks hooks_;
  std::unique_ptr<Link> commands_;
  std::unique_ptr<Link> inbox_;
  std::unique_ptr<Heartbeat> heartbeat_;
  bool subscribed_ = false;
  bool was_ready_ = false;
  Millis last_beat_ = -1;
  int64_t subscribed_at_ = 0;  // Heartbeat::now_ms()
  QTimer beat_timer_;
  QTimer refresh_timer_;
  QTimer reconnect_timer_;
  QTimer ready_timer_;  // while subscribed and waiting for a fresh heartbeat
  // Ghosts: connections of other instances whose session is here.
  std::map<std::pair<std::string, ConnId>, ConnId> ghosts_;
  std::map<ConnId, std::pair<std::string, ConnId>> ghost_origin_;
};

}  // namespace palomir::devserver
