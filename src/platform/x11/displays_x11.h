#pragma once
// Each RandR monitor is one display, in RandR's order; the primary monitor is
// the main display (the first when none is primary).
#include <cstdint>
#include <memory>
#include <optional>

#include "capture/display_service.h"

namespace palomir::x11 {
class Connection;
}

namespace palomir::capture {

// Monitor `display` in root-window pixels as `connection` sees it now, in
// one request; nothing when it is gone or there is no RandR.
struct RootArea {
  int32_t x = 0, y = 0;
  uint32_t w = 0, h = 0;
};
std::optional<RootArea> monitor_area(const x11::Connection& connection, DisplayId display);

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
