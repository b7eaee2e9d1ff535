#pragma once
// Limits on guessing access codes that hold across connections: counted on
// wrong codes per source address and over the whole server, each with a
// wait that doubles with every further wrong code, plus a budget for the
// first wrong code of addresses the server holds no record of.
#include <cstddef>
#include <deque>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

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
  // Holds the addresses with a record; those without one are never held by it.
  BackoffPolicy global{100, 1000, 60'000, 3'600'000};
  // Wrong codes from addresses without a record: at most this many in any
  // window. While they are spent, such addresses wait for the oldest of them
  // to leave the window, so this wait is never longer than the window.
  std::size_t first_guesses = 30;
  Millis first_window = 60'000;
  // Records kept at most. A full table drops the record with the oldest wrong
  // code if its wait is over; otherwise the new address goes unrecorded and
  // stays under the first-guess budget. No two addresses ever share a record.
  std::size_t max_sources = 65'536;
};

// The key that groups a peer address: an IPv4 address (also written as an
// IPv4-mapped IPv6 address), or the /64 network of an IPv6 address, since
// one host usually holds a whole /64. Anything unparsable maps to "?".
std::string source_key(std::string_view address);

class GuessLimits {
 public:
  explicit GuessLimits(GuessPolicy policy = {}) : policy_(policy) {}

  // How long `source` must wait before a code of its is looked at; 0: now.
  // An address with a record waits for its own backoff and, while the server
  // as a whole is waiting, for that too. An address without one waits only
  // while the first-guess budget is spent.
  Millis wait(const std::string& source, Millis now) const;
  // A code from `source` was looked at and was wrong.
  void miss(const std::string& source, Millis now);
  // Drops records that have been forgotten.
  void prune(Millis now);

  std::size_t tracked() const { return order_.size(); }

 private:
  struct Record {
    int misses = 0;
    Millis last_miss = 0;
    Millis until = 0;  // no code of this key is looked at before
  };
  struct Entry {
    std::string key;
    Record record;
  };
  using Order = std::list<Entry>;

  static void count(Record& record, const BackoffPolicy& policy, Millis now);
  static bool remembered(const Record& record, const BackoffPolicy& policy, Millis now) {
    return record.misses > 0 && now - record.last_miss < policy.forget_after;
  }
  Millis first_guess_wait(Millis now) const;

  GuessPolicy policy_;
  // Oldest wrong code first: each miss moves its record to the back, so
  // forgetting and making room both take from the front.
  Order order_;
  std::unordered_map<std::string_view, Order::iterator> index_;  // views into order_'s keys
  std::deque<Millis> first_;  // the latest first guesses, at most policy_.first_guesses
  Record global_;
};

}  // namespace palomir::devserver
