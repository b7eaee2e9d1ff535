#pragma once
// This instance's liveness key in Redis, renewed from a thread of its own.
// On a loaded machine the event loop can stall for seconds (10 s and more
// were seen at a load of 13 on two cores) while the instance is well; a
// heartbeat on the loop then let the key expire and the other instances
// ended every session that crossed to it. The loop still has to prove that
// it runs: without progress() for kStuckMs the key is left to expire.
#include <hiredis/hiredis.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cluster_wire.h"

namespace palomir::devserver {

class Heartbeat {
 public:
  static constexpr int kBeatMs = 1000;
  static constexpr int kAliveMs = 3000;
  static constexpr int kStuckMs = 30'000;

  Heartbeat(RedisAddress address, std::string key, std::string value);
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // The event loop runs.
  void progress();
  // Renews now (the links to Redis just came up).
  void poke();
  // When a renewal last reached Redis (now_ms()); -1: never. Only a renewal
  // after the links came up counts: one before may have gone to a Redis
  // that restarted since.
  int64_t renewed_at() const { return renewed_at_.load(); }
  static int64_t now_ms();

 private:
  struct ContextFree {
    void operator()(redisContext* c) const { redisFree(c); }
  };
  void run(std::stop_token stop);
  bool renew();

  RedisAddress address_;
  std::string key_;
  std::string value_;
  std::unique_ptr<redisContext, ContextFree> context_;  // the thread's own
  std::atomic<int64_t> progress_ms_;
  std::atomic<int64_t> renewed_at_{-1};
  bool poked_ = false;  // under mutex_
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace palomir::devserver
