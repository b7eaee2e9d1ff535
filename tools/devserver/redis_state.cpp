#include "redis_state.h"

#include <cstdio>

namespace palomir::devserver {

namespace {

using Clock = std::chrono::steady_clock;

constexpr timeval kConnectTimeout{0, 200'000};
constexpr timeval kCommandTimeout{0, 500'000};

// The rules of GuessLimits (guess_limits.cpp) on Redis's own clock, so that
// every instance counts on the same time line. ARGV: per-source burst, first
// wait, max wait, forget after; the same for the whole service; first-guess
// budget and its window.
constexpr const char* kGuessCommon = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local p = {}
for i = 1, 10 do p[i] = tonumber(ARGV[i]) end
local function load(key)
  local v = redis.call('HMGET', key, 'm', 'last', 'until')
  return tonumber(v[1]) or 0, tonumber(v[2]) or 0, tonumber(v[3]) or 0
end
local function remembered(m, last, forget) return m > 0 and now - last < forget end
)lua";

constexpr const char* kGuessWait = R"lua(
local m, last, untl = load(KEYS[1])
if not remembered(m, last, p[4]) then
  if p[9] == 0 then return p[10] end
  if redis.call('LLEN', KEYS[3]) < p[9] then return 0 end
  local oldest = tonumber(redis.call('LINDEX', KEYS[3], -1))
  return math.max(0, oldest + p[10] - now)
end
local wait = math.max(0, untl - now)
local gm, glast, guntil = load(KEYS[2])
if guntil > now then wait = math.max(wait, guntil - now) end
return wait
)lua";

constexpr const char* kGuessMiss = R"lua(
local function count(key, burst, first, max, forget)
  local m, last, untl = load(key)
  if not remembered(m, last, forget) then m = 0 end
  m = m + 1
  local beyond = m - burst + 1
  if beyond > 0 then
    local w = first
    local i = 1
    while i < beyond and w < max do
      w = w * 2
      i = i + 1
    end
    untl = now + math.min(w, max)
  end
  redis.call('HSET', key, 'm', m, 'last', now, 'until', untl)
  redis.call('PEXPIRE', key, math.max(forget, untl - now))
end
count(KEYS[2], p[5], p[6], p[7], p[8])
local m, last = load(KEYS[1])
if not remembered(m, last, p[4]) and p[9] > 0 then
  redis.call('LPUSH', KEYS[3], now)
  redis.call('LTRIM', KEYS[3], 0, p[9] - 1)
  redis.call('PEXPIRE', KEYS[3], p[10])
end
count(KEYS[1], p[1], p[2], p[3], p[4])
return 0
)lua";

// The live instance holding a code; a code of an ended session ("-") or of
// an instance that is gone belongs to nobody.
constexpr const char* kOwner = R"lua(
local v = redis.call('GET', KEYS[1])
if not v or v == '-' then return false end
if redis.call('EXISTS', ARGV[1] .. v) == 1 then return v end
return false
)lua";

const std::string kWaitScript = std::string(kGuessCommon) + kGuessWait;
const std::string kMissScript = std::string(kGuessCommon) + kGuessMiss;

}  // namespace

RedisState::RedisState(RedisAddress address, std::string instance, GuessPolicy policy, RedisTimes times,
                       std::function<bool()> ready)
    : address_(std::move(address)),
      instance_(std::move(instance)),
      policy_(policy),
      times_(times),
      ready_(std::move(ready)) {}

Result<void> RedisState::connect() {
  context_.reset(redisConnectWithTimeout(address_.host.c_str(), address_.port, kConnectTimeout));
  if (!context_ || context_->err) {
    const std::string why = context_ ? context_->errstr : "out of memory";
    context_.reset();
    return fail("cannot reach Redis at " + address_.host + ":" + std::to_string(address_.port) + ": " + why);
  }
  redisSetTimeout(context_.get(), kCommandTimeout);
  const auto setup = [this](std::vector<std::string> args) -> Result<void> {
    auto reply = attempt(args);
    if (!reply) return fail(reply.error());
    return {};
  };
  if (!address_.password.empty()) {
    if (auto r = setup({"AUTH", address_.password}); !r) return r;
  }
  if (address_.db != 0) {
    if (auto r = setup({"SELECT", std::to_string(address_.db)}); !r) return r;
  }
  return {};
}

Result<RedisState::Reply> RedisState::attempt(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  Reply reply(static_cast<redisReply*>(
      redisCommandArgv(context_.get(), static_cast<int>(argv.size()), argv.data(), lengths.data())));
  if (!reply) {
    const std::string why = context_->errstr;
    context_.reset();
    return fail("Redis: " + why);
  }
  if (reply->type == REDIS_REPLY_ERROR) return fail("Redis: " + std::string(reply->str, reply->len));
  return reply;
}

Result<RedisState::Reply> RedisState::command(const std::vector<std::string>& args) {
  // A connection that broke since the last command (Redis restarted) gets
  // one fresh try at once; after that, callers fail fast for a moment.
  for (int round = 0; round < 2; ++round) {
    const bool fresh = !context_;
    if (fresh) {
      if (Clock::now() < retry_at_) return fail("Redis is unreachable");
      if (auto up = connect(); !up) {
        retry_at_ = Clock::now() + std::chrono::milliseconds(kRetryMs);
        if (!reported_down_) std::fprintf(stderr, "devserver: %s\n", up.error().c_str());
        reported_down_ = true;
        return fail(up.error());
      }
      if (reported_down_) std::fprintf(stderr, "devserver: Redis is reachable again\n");
      reported_down_ = false;
    }
    auto reply = attempt(args);
    if (reply || context_) return reply;  // an error reply leaves the connection usable
    if (fresh) {
      retry_at_ = Clock::now() + std::chrono::milliseconds(kRetryMs);
      return reply;
    }
  }
  return fail("Redis is unreachable");
}

Result<bool> RedisState::claim_code(const std::string& code) {
  if (!ready_()) return fail("not subscribed to this instance's inbox");
  auto reply = command({"SET", keys::code(code), instance_, "NX", "PX", std::to_string(times_.hold())});
  if (!reply) return fail(reply.error());
  return (*reply)->type == REDIS_REPLY_STATUS;
}

void RedisState::retire_code(const std::string& code) {
  auto reply = command({"SET", keys::code(code), "-", "PX", std::to_string(times_.retired)});
  // Still held by this instance's name: taken for the full hold instead.
  if (!reply) std::fprintf(stderr, "devserver: code not marked ended: %s\n", reply.error().c_str());
}

Result<std::optional<std::string>> RedisState::owner_of(const std::string& code) {
  auto reply = command({"EVAL", kOwner, "1", keys::code(code), keys::instance("")});
  if (!reply) return fail(reply.error());
  const redisReply& r = **reply;
  if (r.type == REDIS_REPLY_STRING) {
    std::string owner(r.str, r.len);
    if (owner == instance_ || !is_instance_name(owner)) return std::nullopt;
    return std::optional<std::string>(std::move(owner));
  }
  return std::nullopt;
}

std::vector<std::string> RedisState::guess_args(const char* script, const std::string& source) const {
  const BackoffPolicy& s = policy_.per_source;
  const BackoffPolicy& g = policy_.global;
  return {"EVAL",
          script,
          "3",
          keys::guesses(source),
          keys::kAllGuesses,
          keys::kFirstGuesses,
          std::to_string(s.burst),
          std::to_string(s.first_wait),
          std::to_string(s.max_wait),
          std::to_string(s.forget_after),
          std::to_string(g.burst),
          std::to_string(g.first_wait),
          std::to_string(g.max_wait),
          std::to_string(g.forget_after),
          std::to_string(policy_.first_guesses),
          std::to_string(policy_.first_window)};
}

Result<Millis> RedisState::guess_wait(const std::string& source, Millis) {
  auto reply = command(guess_args(kWaitScript.c_str(), source));
  if (!reply) return fail(reply.error());
  if ((*reply)->type != REDIS_REPLY_INTEGER) return fail("Redis: unexpected answer to the guess check");
  return static_cast<Millis>((*reply)->integer);
}

void RedisState::guess_miss(const std::string& source, Millis) {
  auto reply = command(guess_args(kMissScript.c_str(), source));
  if (!reply) std::fprintf(stderr, "devserver: wrong code not counted: %s\n", reply.error().c_str());
}

}  // namespace palomir::devserver
