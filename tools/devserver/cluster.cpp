#include "cluster.h"

#include <hiredis/async.h>
#include <hiredis/adapters/qt.h>
#include <unistd.h>

#include <cstdio>

namespace palomir::devserver {

namespace {

void log(const std::string& line) { std::fprintf(stderr, "devserver: %s\n", line.c_str()); }

}  // namespace

struct Cluster::Link {
  Cluster* owner = nullptr;
  const char* what = "";
  redisAsyncContext* context = nullptr;
  // hiredis's Qt adapter writes to its context when it is destroyed, so it
  // goes while the context still exists (see release()).
  RedisQtAdapter* adapter = nullptr;
  bool up = false;

  // Detaches the adapter: its socket notifiers go now, and hiredis does not
  // call into it again.
  void release(redisAsyncContext* ac) {
    if (!adapter) return;
    if (ac->ev.cleanup) ac->ev.cleanup(ac->ev.data);
    ac->ev.cleanup = nullptr;
    delete adapter;
    adapter = nullptr;
  }
};

Cluster::Cluster(RedisAddress address, std::string name, RedisTimes times, ClusterHooks hooks, QObject* parent)
    : QObject(parent),
      address_(std::move(address)),
      name_(std::move(name)),
      times_(times),
      hooks_(std::move(hooks)),
      commands_(std::make_unique<Link>()),
      inbox_(std::make_unique<Link>()) {
  commands_->owner = this;
  commands_->what = "commands";
  inbox_->owner = this;
  inbox_->what = "inbox";
  beat_timer_.setInterval(kBeatMs);
  connect(&beat_timer_, &QTimer::timeout, this, &Cluster::beat);
  refresh_timer_.setInterval(static_cast<int>(times_.refresh));
  connect(&refresh_timer_, &QTimer::timeout, this, &Cluster::refresh);
  reconnect_timer_.setSingleShot(true);
  reconnect_timer_.setInterval(kReconnectMs);
  connect(&reconnect_timer_, &QTimer::timeout, this, &Cluster::connect_links);
  ready_timer_.setInterval(50);
  connect(&ready_timer_, &QTimer::timeout, this, &Cluster::check_ready);
}

Cluster::~Cluster() {
  beat_timer_.stop();
  refresh_timer_.stop();
  reconnect_timer_.stop();
  ready_timer_.stop();
  for (Link* link : {commands_.get(), inbox_.get()}) {
    redisAsyncContext* ac = link->context;
    if (!ac) continue;
    link->owner = nullptr;  // callbacks from here on change nothing
    link->release(ac);
    link->context = nullptr;
    redisAsyncFree(ac);
  }
}

void Cluster::start() {
  log("instance " + name_ + " shares its state through Redis at " + address_.host + ":" +
      std::to_string(address_.port));
  heartbeat_ = std::make_unique<Heartbeat>(address_, keys::instance(name_), std::to_string(::getpid()));
  beat_timer_.start();
  refresh_timer_.start();
  connect_links();
}

void Cluster::connect_links() {
  for (Link* link : {commands_.get(), inbox_.get()}) {
    if (link->context) continue;
    redisAsyncContext* ac = redisAsyncConnect(address_.host.c_str(), address_.port);
    if (!ac || ac->err) {
      if (ac) redisAsyncFree(ac);
      reconnect_timer_.start();
      continue;
    }
    ac->data = link;
    link->adapter = new RedisQtAdapter();
    link->adapter->setContext(ac);
    link->context = ac;
    redisAsyncSetConnectCallback(ac, [](const redisAsyncContext* c, int status) {
      auto* ac = const_cast<redisAsyncContext*>(c);
      auto* link = static_cast<Link*>(ac->data);
      if (status == REDIS_OK) {
        link->up = true;
        if (link->owner) link->owner->on_up(*link);
        return;
      }
      // hiredis frees the context after this; no disconnect callback follows.
      link->release(ac);
      link->context = nullptr;
      if (link->owner) link->owner->reconnect_timer_.start();
    });
    redisAsyncSetDisconnectCallback(ac, [](const redisAsyncContext* c, int) {
      auto* ac = const_cast<redisAsyncContext*>(c);
      auto* link = static_cast<Link*>(ac->data);
      link->release(ac);
      link->context = nullptr;
      link->up = false;
      if (link->owner) link->owner->on_down(*link);
    });
    if (!address_.password.empty()) {
      redisAsyncCommand(ac, nullptr, nullptr, "AUTH %b", address_.password.data(), address_.password.size());
    }
    if (address_.db != 0) redisAsyncCommand(ac, nullptr, nullptr, "SELECT %d", address_.db);
  }
}

void Cluster::on_up(Link& link) {
  if (&link == commands_.get()) {
    beat();
    return;
  }
  const std::string channel = keys::inbox(name_);
  redisAsyncCommand(
      link.context,
      [](redisAsyncContext* ac, void* r, void*) {
        auto* link = static_cast<Link*>(ac->data);
        auto* reply = static_cast<redisReply*>(r);
        if (!reply || !link->owner || reply->type != REDIS_REPLY_ARRAY || reply->elements < 3) return;
        const redisReply* kind = reply->element[0];
        const redisReply* body = reply->element[2];
        if (kind->type != REDIS_REPLY_STRING) return;
        const std::string_view k(kind->str, kind->len);
        Cluster& self = *link->owner;
        if (k == "subscribe") {
          self.subscribed_ = true;
          self.subscribed_at_ = Heartbeat::now_ms();
          self.heartbeat_->poke();
          self.ready_timer_.start();
        } else if (k == "message" && body->type == REDIS_REPLY_STRING) {
          self.on_inbox(std::string_view(body->str, body->len));
        }
      },
      nullptr, "SUBSCRIBE %b", channel.data(), channel.size());
}

void Cluster::on_down(Link& link) {
  log(std::string("lost the ") + link.what + " connection to Redis; retrying every " +
      std::to_string(kReconnectMs) + " ms");
  if (&link == inbox_.get()) subscribed_ = false;
  // Messages across instances may have been lost: the sessions that cross
  // end for both ends, and new ones wait for Redis.
  all_lost();
  was_ready_ = false;
  reconnect_timer_.start();
}

void Cluster::beat() {
  const Millis now = hooks_.now();
  if (last_beat_ >= 0 && now - last_beat_ > kAliveMs - kBeatMs) {
    log("heartbeat " + std::to_string(now - last_beat_) + " ms after the previous one: the event loop is overloaded");
  }
  last_beat_ = now;
  if (heartbeat_) heartbeat_->progress();
  check_ready();
  if (!commands_->up) return;

  std::set<std::string> linked;
  for (const std::string& instance : hooks_.hub().routed_instances()) linked.insert(instance);
  for (const auto& [ghost, origin] : ghost_origin_) linked.insert(origin.first);
  for (const std::string& instance : linked) {
    const std::string other = keys::instance(instance);
    redisAsyncCommand(
        commands_->context,
        [](redisAsyncContext* ac, void* r, void* data) {
          std::unique_ptr<std::string> instance(static_cast<std::string*>(data));
          auto* link = static_cast<Link*>(ac->data);
          auto* reply = static_cast<redisReply*>(r);
          if (!reply || !link->owner || reply->type != REDIS_REPLY_INTEGER) return;
          if (reply->integer == 0) link->owner->instance_lost(*instance);
        },
        new std::string(instance), "EXISTS %b", other.data(), other.size());
  }
}

bool Cluster::ready() const {
  return subscribed_ && commands_->up && heartbeat_ && heartbeat_->renewed_at() >= subscribed_at_;
}

void Cluster::check_ready() {
  if (!ready() || was_ready_) return;
  ready_timer_.stop();
  was_ready_ = true;
  log("instance " + name_ + " is reachable through Redis");
  // Redis may have come back empty: this instance's codes are set again.
  refresh();
  restore_retired();
}

void Cluster::refresh() {
  if (!commands_->up) return;
  const std::string hold = std::to_string(times_.hold());
  for (const std::string& code : hooks_.hub().live_codes()) {
    const std::string key = keys::code(code);
    redisAsyncCommand(commands_->context, nullptr, nullptr, "SET %b %b PX %b", key.data(), key.size(), name_.data(),
                      name_.size(), hold.data(), hold.size());
  }
}

// The ended codes this instance remembers, for the time they have left;
// where a key exists already it stays.
void Cluster::restore_retired() {
  if (!commands_->up) return;
  for (const auto& [code, left] : hooks_.hub().retired_codes()) {
    const std::string key = keys::code(code);
    const std::string ms = std::to_string(left);
    redisAsyncCommand(commands_->context, nullptr, nullptr, "SET %b - PX %b NX", key.data(), key.size(), ms.data(),
                      ms.size());
  }
}

void Cluster::publish(const std::string& instance, const Envelope& envelope) {
  if (!commands_->up) return;
  const std::string channel = keys::inbox(instance);
  const std::string payload = encode(envelope);
  redisAsyncCommand(commands_->context, nullptr, nullptr, "PUBLISH %b %b", channel.data(), channel.size(),
                    payload.data(), payload.size());
}

bool Cluster::handle(const Action& action) {
  switch (action.kind) {
    case Action::Kind::Route:
      publish(action.instance, Envelope{Envelope::Op::Message, name_, action.to, hooks_.address(action.to), 0,
                                        action.text});
      return true;
    case Action::Kind::Unroute:
      publish(action.instance, Envelope{Envelope::Op::Gone, name_, action.to, {}, 0, {}});
      return true;
    case Action::Kind::Send:
    case Action::Kind::Close: {
      const auto ghost = ghost_origin_.find(action.to);
      if (ghost == ghost_origin_.end()) return false;
      const auto [origin, conn] = ghost->second;
      if (action.kind == Action::Kind::Send) {
        publish(origin, Envelope{Envelope::Op::Send, name_, conn, {}, 0, action.text});
      } else {
        publish(origin, Envelope{Envelope::Op::Close, name_, conn, {}, action.close_code, {}});
        drop_ghost(action.to);
      }
      return true;
    }
  }
  return false;
}

void Cluster::on_inbox(std::string_view payload) {
  const auto envelope = decode(payload);
  if (!envelope) {
    log("dropped a message in this instance's inbox that is not ours");
    return;
  }
  Hub& hub = hooks_.hub();
  switch (envelope->op) {
    case Envelope::Op::Message: {
      const auto key = std::make_pair(envelope->from, envelope->conn);
      auto it = ghosts_.find(key);
      if (it == ghosts_.end()) {
        const ConnId ghost = hooks_.next_id();
        it = ghosts_.emplace(key, ghost).first;
        ghost_origin_.emplace(ghost, key);
        hub.opened(ghost, hooks_.now(), envelope->address);
      }
      hooks_.apply(hub.text(it->second, envelope->text, hooks_.now()));
      return;
    }
    case Envelope::Op::Gone:
      if (const auto it = ghosts_.find({envelope->from, envelope->conn}); it != ghosts_.end()) drop_ghost(it->second);
      return;
    case Envelope::Op::Send:
      // Only for a connection that still talks to that instance.
      if (hub.route_of(envelope->conn) == envelope->from) hooks_.send(envelope->conn, envelope->text);
      return;
    case Envelope::Op::Close:
      if (hub.route_of(envelope->conn) == envelope->from) hooks_.close(envelope->conn, envelope->close_code);
      return;
  }
}

void Cluster::drop_ghost(ConnId ghost) {
  const auto it = ghost_origin_.find(ghost);
  if (it == ghost_origin_.end()) return;
  ghosts_.erase(it->second);
  ghost_origin_.erase(it);
  hooks_.apply(hooks_.hub().closed(ghost));
}

void Cluster::instance_lost(const std::string& instance) {
  log("instance " + instance + " is gone; the sessions across it end");
  hooks_.apply(hooks_.hub().route_lost(instance));
  std::vector<ConnId> ghosts;
  for (const auto& [ghost, origin] : ghost_origin_) {
    if (origin.first == instance) ghosts.push_back(ghost);
  }
  for (ConnId ghost : ghosts) drop_ghost(ghost);
}

void Cluster::all_lost() {
  std::set<std::string> linked;
  for (const std::string& instance : hooks_.hub().routed_instances()) linked.insert(instance);
  for (const auto& [ghost, origin] : ghost_origin_) linked.insert(origin.first);
  for (const std::string& instance : linked) instance_lost(instance);
}

}  // namespace palomir::devserver
