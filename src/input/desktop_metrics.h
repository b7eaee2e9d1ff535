#pragma once
// The bounding rectangle of all active displays, in global display points.
// Pointer positions map onto it while no monitor is shared.
#include <cstdint>

#include "capture/display_service.h"
#include "common/json.h"

namespace palomir::input {

struct VirtualDesktopMetrics {
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 1;   // at least 1
  int32_t height = 1;  // at least 1
  bool operator==(const VirtualDesktopMetrics&) const = default;
};

inline constexpr VirtualDesktopMetrics kFallbackDesktop{0, 0, 1920, 1080};

// Read afresh on every call; the fallback when the display list cannot be
// read or is empty.
VirtualDesktopMetrics virtual_desktop_metrics(capture::DisplayService& displays);

// {"left":..,"top":..,"width":..,"height":..} in that order.
Json to_json(const VirtualDesktopMetrics& metrics);

}  // namespace palomir::input
