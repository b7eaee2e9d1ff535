#pragma once
// Each RandR monitor is one display, in RandR's order; the primary monitor is
// the main display (the first when none is primary).
#include <memory>

#include "capture/display_service.h"

namespace palomir::x11 {
class Connection;
}

namespace palomir::capture {

class X11Displays : public DisplayService {
 public:
  // Opens its own connection; without one every list call fails.
  explicit X11Displays(const char* display_name = nullptr);
  ~X11Displays() override;
  int32_t active_display_list(uint32_t capacity, DisplayId* displays, uint32_t* count) override;
  DisplayId main_display() override;
  DisplayBounds bounds(DisplayId display) override;
  bool is_builtin(DisplayId display) override;

  // Error codes of the list call.
  static constexpr int32_t kNoConnection = -1;
  static constexpr int32_t kNoRandr = -2;
  static constexpr int32_t kQueryFailed = -3;

 private:
  std::unique_ptr<x11::Connection> connection_;
};

}  // namespace palomir::capture
