#pragma once
// Time for the capture and stream threads: injected so tests can run the
// loops on a scripted clock instead of real sleeps.
#include <chrono>
#include <memory>

namespace palomir::capture {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~Clock() = default;
  virtual time_point now() = 0;  // monotonic
  virtual void sleep_for(duration d) = 0;
};

// The monotonic system clock; one shared instance.
std::shared_ptr<Clock> steady_clock();

}  // namespace palomir::capture
