#pragma once
// The monitor list: position in the active display list is the monitor id.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/display_service.h"
#include "common/json.h"
#include "common/result.h"

namespace palomir::capture {

struct MonitorInfo {
  uint32_t id = 0;
  std::string name;
  int32_t left = 0;
  int32_t top = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool is_primary = false;
  bool operator==(const MonitorInfo&) const = default;
};

// Conversions from the OS's floating-point bounds: fraction dropped toward
// zero, NaN to 0, then clamped (sizes never negative).
int32_t to_coordinate(double value);
uint32_t to_size(double value);

// The active display list, read in the OS's two steps (count, then ids).
Result<std::vector<DisplayId>> read_display_list(DisplayService& displays);

Result<std::vector<MonitorInfo>> list_monitors(DisplayService& displays);
Result<DisplayId> display_for(DisplayService& displays, uint32_t monitor_id);
std::optional<ScreenRect> monitor_rect(DisplayService& displays, uint32_t monitor_id);

Json to_json(const MonitorInfo& monitor);
Json to_json(const std::vector<MonitorInfo>& monitors);

}  // namespace palomir::capture
