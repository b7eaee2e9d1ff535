#pragma once
// Limits on guessing access codes that hold across connections: counted on
// wrong codes per source address and over the whole server, each with a
// wait that doubles with every further wrong code.
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "rate_limiter.h"

namespace palomir::devserver {

struct BackoffPolicy {
  int burst = 5;                // wrong codes in a row before the first wait
  Millis first_wait = 1000;     // the wait after the last of them
  Millis max_wait = 300'000;    // waits double up to this
  Millis forget_after = 3'600'000;  // no wrong code for this long: start afresh
};

struct GuessPolicy {
  BackoffPolicy per_source{5, 1000, 300'000, 3'600'000};
  BackoffPolicy global{100, 1000, 60'000, 600'000};
  std::size_t max_sources = 65'536;  // tracked addresses; beyond, new ones share one record
};

// The key that groups a peer address: an IPv4 address (also written as an
// IPv4-mapped IPv6 address), or the /64 network of an IPv6 address, since
// one host usually holds a whole /64. Anything unparsable maps to "?".
std::string source_key(std::string_view address);

class GuessLimits {
 public:
  explicit GuessLimits(GuessPolicy policy = {}) : policy_(policy) {}

  // How long `source` must wait before a code of its is looked at; 0: now.
  // While the server as a whole is waiting, every source that guessed wrong
  // recently waits too; a source with a clean record still gets its try.
  Millis wait(const std::string& source, Millis now) const;
  // A code from `source` was looked at and was wrong.
  void miss(const std::string& source, Millis now);
  // Drops records that have been forgotten.
  void prune(Millis now);

  std::size_t tracked() const { return sources_.size(); }

 private:
  struct Record {
    int misses = 0;
    Millis last_miss = 0;
    Millis until = 0;  // no code of this key is looked at before
  };
  static void count(Record& record, const BackoffPolicy& policy, Millis now);
  static bool remembered(const Record& record, const BackoffPolicy& policy, Millis now) {
    return record.misses > 0 && now - record.last_miss < policy.forget_after;
  }
  const std::string& key_for(const std::string& source) const;

  GuessPolicy policy_;
  std::map<std::string, Record> sources_;
  Record global_;
};

}  // namespace palomir::devserver
