#pragma once
// The rectangle of the monitor being shared, in global display points. Input
// injection and the overlay read it; start_capture and stop_stream write it.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace palomir::input {

struct ScreenRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const ScreenRect&) const = default;
};

class InputTarget {
 public:
  std::optional<ScreenRect> get() const {
    std::lock_guard lock(mutex_);
    return rect_;
  }
  // Emptying the target ends the session's input: the listener set with
  // on_cleared runs then, after the lock is released.
  void set(std::optional<ScreenRect> rect) {
    std::function<void()> cleared;
    {
      std::lock_guard lock(mutex_);
      rect_ = rect;
      if (!rect) cleared = on_cleared_;
    }
    if (cleared) cleared();
  }
  void on_cleared(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    on_cleared_ = std::move(listener);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<ScreenRect> rect_;
  std::function<void()> on_cleared_;
};

}  // namespace palomir::input
