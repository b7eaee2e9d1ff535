#pragma once
// SharedState in Redis, for several instances behind one name. Decisions
// that gate an answer (is this code free, whose is it, may this address
// guess) are asked on a blocking connection of their own with short
// timeouts: the answer is needed before the reply anyway, and on a nearby
// Redis a round trip costs tens of microseconds. While Redis cannot be
// reached they fail at once for a moment (kRetryMs) instead of each waiting
// for the timeout.
#include <hiredis/hiredis.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cluster_wire.h"
#include "shared_state.h"

namespace palomir::devserver {

struct RedisTimes {
  // A live session's code is held this long and refreshed every `refresh`,
  // so a code of an instance that died stays taken for `retired` at least.
  Millis retired = 3'600'000;
  Millis refresh = 60'000;
  Millis hold() const { return retired + 2 * refresh; }
};

class RedisState final : public SharedState {
 public:
  // `ready`: whether this instance can be reached by the others (subscribed
  // to its inbox); no code is claimed before.
  RedisState(RedisAddress address, std::string instance, GuessPolicy policy, RedisTimes times,
             std::function<bool()> ready);

  Result<bool> claim_code(const std::string& code) override;
  void retire_code(const std::string& code) override;
  Result<std::optional<std::string>> owner_of(const std::string& code) override;
  Result<Millis> guess_wait(const std::string& source, Millis now) override;
  void guess_miss(const std::string& source, Millis now) override;
  void prune(Millis) override {}  // records expire in Redis
  std::size_t tracked_sources() const override { return 0; }

  static constexpr int kRetryMs = 250;

 private:
  struct ContextFree {
    void operator()(redisContext* c) const { redisFree(c); }
  };
  struct ReplyFree {
    void operator()(redisReply* r) const { freeReplyObject(r); }
  };
  using Reply = std::unique_ptr<redisReply, ReplyFree>;

  Result<Reply> command(const std::vector<std::string>& args);
  Result<Reply> attempt(const std::vector<std::string>& args);
  Result<void> connect();
  std::vector<std::string> guess_args(const char* script, const std::string& source) const;

  RedisAddress address_;
  std::string instance_;
  GuessPolicy policy_;
  RedisTimes times_;
  std::function<bool()> ready_;
  std::unique_ptr<redisContext, ContextFree> context_;
  std::chrono::steady_clock::time_point retry_at_{};
  bool reported_down_ = false;
};

}  // namespace palomir::devserver
