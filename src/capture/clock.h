#pragma once
// Time for the capture and stream threads: injected so tests can run the
// loops on a scripted clock instead of real time.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace palomir::capture {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  static constexpr time_point kNever = time_point::max();

  virtual ~Clock() = default;
  virtual time_point now() = 0;  // monotonic
  virtual void sleep_for(duration d) = 0;
  // Waits on `cv` (`lock` held on entry and on return) until `done()` holds
  // or `deadline` (kNever: none) has passed; answers done(). Whoever makes
  // done() true notifies `cv` under the same mutex.
  virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                          const std::function<bool()>& done) = 0;
};

// The monotonic system clock; one shared instance.
std::shared_ptr<Clock> steady_clock();

}  // namespace palomir::capture
