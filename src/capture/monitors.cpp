#include "capture/monitors.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace palomir::capture {

Result<std::vector<DisplayId>> read_display_list(DisplayService& displays) {
  auto list_error = [](int32_t code) {
    return fail("디스플레이 조회 실패: " + std::to_string(code));
  };
  uint32_t first = 0;
  if (int32_t code = displays.active_display_list(0, nullptr, &first); code != 0) {
    return list_error(code);
  }
  std::vector<DisplayId> ids(first, 0);
  uint32_t second = 0;
  if (int32_t code = displays.active_display_list(first, ids.data(), &second); code != 0) {
    return list_error(code);
  }
  // A display that vanished between the two calls shortens the list.
  ids.resize(std::min(first, second));
  return ids;
}

int32_t to_coordinate(double value) {
  if (std::isnan(value)) return 0;
  value = std::trunc(value);
  if (value <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  if (value >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

uint32_t to_size(double value) {
  if (std::isnan(value)) return 0;
  value = std::trunc(value);
  if (value <= 0) return 0;
  if (value >= 4294967295.0) return 4294967295u;
  return static_cast<uint32_t>(value);
}

Result<std::vector<MonitorInfo>> list_monitors(DisplayService& displays) {
  auto ids = read_display_list(displays);
  if (!ids) return fail(ids.error());
  const DisplayId main = displays.main_display();
  std::vector<MonitorInfo> monitors;
  monitors.reserve(ids->size());
  for (uint32_t i = 0; i < ids->size(); ++i) {
    const DisplayId display = (*ids)[i];
    const DisplayBounds b = displays.bounds(display);
    MonitorInfo m;
    m.id = i;
    m.name = displays.is_builtin(display) ? "내장 디스플레이" : "디스플레이 " + std::to_string(i + 1ull);
    m.left = to_coordinate(b.x);
    m.top = to_coordinate(b.y);
    m.width = to_size(b.width);
    m.height = to_size(b.height);
    m.is_primary = display == main;
    monitors.push_back(std::move(m));
  }
  if (monitors.empty()) return fail("잡을 수 있는 화면이 없습니다.");
  return monitors;
}

Result<DisplayId> display_for(DisplayService& displays, uint32_t monitor_id) {
  auto ids = read_display_list(displays);
  if (!ids) return fail(ids.error());
  if (monitor_id < ids->size()) return (*ids)[monitor_id];
  return fail("모니터를 찾을 수 없습니다.");
}

std::optional<ScreenRect> monitor_rect(DisplayService& displays, uint32_t monitor_id) {
  auto monitors = list_monitors(displays);
  if (!monitors) return std::nullopt;
  auto size = [](uint32_t v) { return static_cast<int32_t>(std::min<uint32_t>(v, INT32_MAX)); };
  for (const MonitorInfo& m : *monitors) {
    if (m.id == monitor_id) return ScreenRect{m.left, m.top, size(m.width), size(m.height)};
  }
  return std::nullopt;
}

Json to_json(const MonitorInfo& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["name"] = m.name;
  j["left"] = m.left;
  j["top"] = m.top;
  j["width"] = m.width;
  j["height"] = m.height;
  j["is_primary"] = m.is_primary;
  return j;
}

Json to_json(const std::vector<MonitorInfo>& monitors) {
  Json array = Json::array();
  for (const auto& m : monitors) array.push_back(to_json(m));
  return array;
}

}  // namespace palomir::capture
