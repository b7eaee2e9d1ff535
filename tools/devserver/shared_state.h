#pragma once
// What the instances of one service share: access codes and the limits on
// guessing them. One instance keeps it in memory (LocalState); several
// share it through Redis (RedisState). Hub asks this interface and nothing
// else, so its decisions read the same whichever backs it.
#include <optional>
#include <string>

#include "common/result.h"
#include "guess_limits.h"

namespace palomir::devserver {

class SharedState {
 public:
  virtual ~SharedState() = default;

  // Takes `code` for a new session of this instance. False: another instance
  // holds it or held it lately. A failure: the store cannot be reached.
  virtual Result<bool> claim_code(const std::string& code) = 0;
  // The session of `code` ended: no instance issues it again for a while.
  virtual void retire_code(const std::string& code) = 0;
  // The live instance that holds the session of `code`, when another one
  // does; nullopt when no live instance holds it.
  virtual Result<std::optional<std::string>> owner_of(const std::string& code) = 0;

  // The guess limits of GuessLimits, held for the whole service.
  virtual Result<Millis> guess_wait(const std::string& source, Millis now) = 0;
  virtual void guess_miss(const std::string& source, Millis now) = 0;
  virtual void prune(Millis now) = 0;
  // Addresses with a record here (0 when the records are elsewhere).
  virtual std::size_t tracked_sources() const = 0;
};

// One instance alone: codes are this instance's own business (Hub keeps
// them), guesses are counted in memory.
class LocalState final : public SharedState {
 public:
  explicit LocalState(GuessPolicy policy) : guesses_(policy) {}

  Result<bool> claim_code(const std::string&) override { return true; }
  void retire_code(const std::string&) override {}
  Result<std::optional<std::string>> owner_of(const std::string&) override { return std::nullopt; }
  Result<Millis> guess_wait(const std::string& source, Millis now) override { return guesses_.wait(source, now); }
  void guess_miss(const std::string& source, Millis now) override { guesses_.miss(source, now); }
  void prune(Millis now) override { guesses_.prune(now); }
  std::size_t tracked_sources() const override { return guesses_.tracked(); }

 private:
  GuessLimits guesses_;
};

}  // namespace palomir::devserver
