#include "heartbeat.h"

#include <cstdio>

namespace palomir::devserver {

namespace {

int64_t now_ms_impl() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool ok(redisReply* reply) {
  const bool good = reply && reply->type != REDIS_REPLY_ERROR;
  if (reply) freeReplyObject(reply);
  return good;
}

}  // namespace

Heartbeat::Heartbeat(RedisAddress address, std::string key, std::string value)
    : address_(std::move(address)),
      key_(std::move(key)),
      value_(std::move(value)),
      progress_ms_(now_ms_impl()),
      thread_([this](std::stop_token stop) { run(stop); }) {}

Heartbeat::~Heartbeat() {
  thread_.request_stop();
  wake_.notify_all();
}

int64_t Heartbeat::now_ms() { return now_ms_impl(); }

void Heartbeat::progress() { progress_ms_.store(now_ms_impl()); }

void Heartbeat::poke() {
  {
    std::lock_guard lock(mutex_);
    poked_ = true;
  }
  wake_.notify_all();
}

bool Heartbeat::renew() {
  if (!context_) {
    context_.reset(redisConnectWithTimeout(address_.host.c_str(), address_.port, timeval{0, 200'000}));
    if (!context_ || context_->err) {
      context_.reset();
      return false;
    }
    redisSetTimeout(context_.get(), timeval{0, 500'000});
    if (!address_.password.empty() &&
        !ok(static_cast<redisReply*>(redisCommand(context_.get(), "AUTH %b", address_.password.data(),
                                                  address_.password.size())))) {
      context_.reset();
      return false;
    }
    if (address_.db != 0 && !ok(static_cast<redisReply*>(redisCommand(context_.get(), "SELECT %d", address_.db)))) {
      context_.reset();
      return false;
    }
  }
  auto* reply = static_cast<redisReply*>(redisCommand(context_.get(), "SET %b %b PX %d", key_.data(), key_.size(),
                                                      value_.data(), value_.size(), kAliveMs));
  if (!reply) {
    // A connection that broke since (Redis restarted): a fresh one at once.
    context_.reset();
    return false;
  }
  return ok(reply);
}

void Heartbeat::run(std::stop_token stop) {
  bool stuck = false;
  while (!stop.stop_requested()) {
    const bool running = now_ms_impl() - progress_ms_.load() < kStuckMs;
    if (running != !stuck) {
      stuck = !running;
      std::fprintf(stderr, "devserver: %s\n",
                   stuck ? "the event loop has not run for 30 s; this instance stops renewing its heartbeat"
                         : "the event loop runs again; heartbeat renewed");
    }
    const int64_t at = now_ms_impl();
    if (running && (renew() || (!context_ && renew()))) renewed_at_.store(at);
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, stop, std::chrono::milliseconds(kBeatMs), [this] { return poked_; });
    poked_ = false;
  }
}

}  // namespace palomir::devserver
