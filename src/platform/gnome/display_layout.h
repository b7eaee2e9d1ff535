#pragma once
// mutter's org.gnome.Mutter.DisplayConfig.GetCurrentState reply as plain
// values, and the monitor list made from it. Pure: the D-Bus side fills
// CurrentState, tests fill it from recorded replies.
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "common/result.h"

namespace palomir::platform::gnome {

// The (connector, vendor, product, serial) tuple mutter names a monitor by.
struct MonitorSpec {
  std::string connector;
  std::string vendor;
  std::string product;
  std::string serial;
};

struct Mode {
  std::string id;
  int width = 0;  // pixels
  int height = 0;
  double refresh = 0;
  double preferred_scale = 1;
  bool current = false;
};

struct PhysicalMonitor {
  MonitorSpec spec;
  std::vector<Mode> modes;
  std::string display_name;  // "display-name" property; may be empty
  bool builtin_property = false;  // "is-builtin", where mutter gives it
};

struct LogicalMonitor {
  int x = 0, y = 0;  // layout units
  double scale = 1;
  uint32_t transform = 0;  // 0..7: normal, 90, 180, 270, flipped ...
  bool primary = false;
  std::vector<MonitorSpec> monitors;
};

// "layout-mode": 1 logical (layout units are points), 2 physical (pixels).
enum class LayoutMode : uint32_t { logical = 1, physical = 2 };

struct CurrentState {
  uint32_t serial = 0;
  std::vector<PhysicalMonitor> monitors;
  std::vector<LogicalMonitor> logical_monitors;
  LayoutMode layout_mode = LayoutMode::logical;
};

struct Monitor {
  std::string connector;     // "eDP-1", "DP-2", "Meta-0"
  std::string display_name;  // what GNOME's settings show
  int x = 0, y = 0;          // global display points, origin at the primary's top-left
  int width = 0, height = 0; // points
  int pixel_width = 0, pixel_height = 0;  // the current mode, after rotation
  double scale = 1;
  bool primary = false;
  bool builtin = false;
};

// Built-in panels by connector type, as GNOME itself decides.
bool is_builtin_connector(const std::string& connector);

// Monitors in the logical layout, the primary first, the others in layout
// order (top to bottom, left to right). A logical monitor that mirrors
// several physical ones is listed once, by its first connector. Fails when
// the state has no monitor or names one that is not in the list.
Result<std::vector<Monitor>> monitors_from_state(const CurrentState& state);

}  // namespace palomir::platform::gnome
