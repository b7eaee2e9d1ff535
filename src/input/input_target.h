#pragma once
// The rectangle of the monitor being shared, in global display points. Input
// injection and the overlay read it; start_capture and stop_stream write it.
#include <cstdint>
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
  void set(std::optional<ScreenRect> rect) {
    std::lock_guard lock(mutex_);
    rect_ = rect;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<ScreenRect> rect_;
};

}  // namespace palomir::input
