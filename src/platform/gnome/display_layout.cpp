#include "platform/gnome/display_layout.h"

#include <algorithm>
#include <cmath>

namespace palomir::platform::gnome {
namespace {

const PhysicalMonitor* find_monitor(const CurrentState& state, const MonitorSpec& spec) {
  for (const auto& m : state.monitors)
    if (m.spec.connector == spec.connector) return &m;
  return nullptr;
}

const Mode* current_mode(const PhysicalMonitor& m) {
  for (const auto& mode : m.modes)
    if (mode.current) return &mode;
  return nullptr;
}

}  // namespace

bool is_builtin_connector(const std::string& connector) {
  for (const char* prefix : {"eDP", "LVDS", "DSI"})
    if (connector.starts_with(prefix)) return true;
  return false;
}

Result<std::vector<Monitor>> monitors_from_state(const CurrentState& state) {
  std::vector<Monitor> out;
  for (const auto& logical : state.logical_monitors) {
    if (logical.monitors.empty()) continue;
    const PhysicalMonitor* physical = find_monitor(state, logical.monitors.front());
    if (!physical) return fail("모니터 정보를 읽지 못했습니다.");
    const Mode* mode = current_mode(*physical);
    if (!mode) continue;  // switched off
    Monitor m;
    m.connector = physical->spec.connector;
    m.display_name = physical->display_name.empty() ? physical->spec.product : physical->display_name;
    // Odd transforms turn the panel by 90 or 270 degrees.
    const bool turned = logical.transform % 2 == 1;
    m.pixel_width = turned ? mode->height : mode->width;
    m.pixel_height = turned ? mode->width : mode->height;
    m.scale = logical.scale > 0 ? logical.scale : 1;
    // In the logical layout a monitor takes its size in points; in the
    // physical one its pixels, and layout units are pixels too.
    const double divide = state.layout_mode == LayoutMode::logical ? m.scale : 1;
    m.width = static_cast<int>(std::lround(m.pixel_width / divide));
    m.height = static_cast<int>(std::lround(m.pixel_height / divide));
    m.x = logical.x;
    m.y = logical.y;
    m.primary = logical.primary;
    m.builtin = is_builtin_connector(m.connector);
    out.push_back(std::move(m));
  }
  if (out.empty()) return fail("연결된 모니터를 찾지 못했습니다.");

  auto primary = std::find_if(out.begin(), out.end(), [](const Monitor& m) { return m.primary; });
  if (primary == out.end()) {
    primary = out.begin();  // mutter always names one; be safe when it does not
    primary->primary = true;
  }
  const int ox = primary->x, oy = primary->y;
  for (auto& m : out) {
    m.x -= ox;
    m.y -= oy;
  }
  std::stable_sort(out.begin(), out.end(), [](const Monitor& a, const Monitor& b) {
    if (a.primary != b.primary) return a.primary;
    if (a.y != b.y) return a.y < b.y;
    return a.x < b.x;
  });
  return out;
}

}  // namespace palomir::platform::gnome
