#pragma once
// Sliding-window limiter: at most `max` admitted events in any `window`.
#include <cstddef>
#include <cstdint>
#include <deque>

namespace palomir::devserver {

using Millis = int64_t;  // a monotonic clock in milliseconds

class RateLimiter {
 public:
  RateLimiter(std::size_t max, Millis window) : max_(max), window_(window) {}

  // Refused attempts are not recorded, so a flood does not extend its own ban.
  bool allow(Millis now) {
    while (!stamps_.empty() && now - stamps_.front() >= window_) stamps_.pop_front();
    if (stamps_.size() >= max_) return false;
    stamps_.push_back(now);
    return true;
  }

 private:
  std::size_t max_;
  Millis window_;
  std::deque<Millis> stamps_;
};

}  // namespace palomir::devserver
