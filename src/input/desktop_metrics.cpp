#include "input/desktop_metrics.h"

#include <algorithm>
#include <limits>

#include "capture/monitors.h"

namespace palomir::input {
namespace {

int32_t saturate(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

VirtualDesktopMetrics virtual_desktop_metrics(capture::DisplayService& displays) {
  const auto ids = capture::read_display_list(displays);
  if (!ids || ids->empty()) return kFallbackDesktop;

  int32_t left = std::numeric_limits<int32_t>::max();
  int32_t top = std::numeric_limits<int32_t>::max();
  int32_t right = std::numeric_limits<int32_t>::min();
  int32_t bottom = std::numeric_limits<int32_t>::min();
  for (capture::DisplayId id : *ids) {
    const capture::DisplayBounds b = displays.bounds(id);
    const int32_t x = capture::to_coordinate(b.x);
    const int32_t y = capture::to_coordinate(b.y);
    // Saturating rather than wrapping: an absurd size must not turn the
    // desktop inside out.
    const int32_t x_end = saturate(int64_t{x} + capture::to_coordinate(b.width));
    const int32_t y_end = saturate(int64_t{y} + capture::to_coordinate(b.height));
    left = std::min(left, x);
    top = std::min(top, y);
    right = std::max(right, x_end);
    bottom = std::max(bottom, y_end);
  }
  VirtualDesktopMetrics m;
  m.left = left;
  m.top = top;
  m.width = saturate(std::max<int64_t>(int64_t{right} - left, 1));
  m.height = saturate(std::max<int64_t>(int64_t{bottom} - top, 1));
  return m;
}

Json to_json(const VirtualDesktopMetrics& metrics) {
  Json j = Json::object();
  j["left"] = metrics.left;
  j["top"] = metrics.top;
  j["width"] = metrics.width;
  j["height"] = metrics.height;
  return j;
}

}  // namespace palomir::input
