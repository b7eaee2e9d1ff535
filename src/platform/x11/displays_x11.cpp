#include "platform/x11/displays_x11.h"

#include <X11/extensions/Xrandr.h>

#include "platform/x11/connection.h"

#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

namespace palomir::capture {
namespace {

struct Monitors {
  XRRMonitorInfo* list = nullptr;
  int count = 0;
  explicit Monitors(const x11::Connection& c) {
    if (c.has_randr()) list = XRRGetMonitors(c.display(), c.root(), True, &count);
    if (list == nullptr) count = 0;
  }
  ~Monitors() {
    if (list != nullptr) XRRFreeMonitors(list);
  }
  Monitors(const Monitors&) = delete;
  Monitors& operator=(const Monitors&) = delete;
  const XRRMonitorInfo* find(DisplayId id) const {
    for (int i = 0; i < count; ++i)
      if (static_cast<DisplayId>(list[i].name) == id) return &list[i];
    return nullptr;
  }
};

// One Xlib connection serves every caller; calls may come from any thread.
std::mutex connection_mutex;

}  // namespace

std::optional<RootArea> monitor_area(const x11::Connection& connection, DisplayId display) {
  Monitors m(connection);
  const XRRMonitorInfo* info = m.find(display);
  // RandR reports a monitor that has gone away as an empty rectangle.
  if (info == nullptr || info->width <= 0 || info->height <= 0) return std::nullopt;
  return RootArea{info->x, info->y, static_cast<uint32_t>(info->width), static_cast<uint32_t>(info->height)};
}

X11Displays::X11Displays(const char* display_name) : connection_(x11::Connection::open(display_name)) {}
X11Displays::~X11Displays() = default;

int32_t X11Displays::active_display_list(uint32_t capacity, DisplayId* displays, uint32_t* count) {
  std::lock_guard lock(connection_mutex);
  if (!connection_) return kNoConnection;
  if (!connection_->has_randr()) return kNoRandr;
  int n = 0;
  XRRMonitorInfo* list = XRRGetMonitors(connection_->display(), connection_->root(), True, &n);
  if (list == nullptr) return kQueryFailed;
  *count = static_cast<uint32_t>(n);
  if (displays != nullptr) {
    for (uint32_t i = 0; i < capacity && i < *count; ++i) displays[i] = static_cast<DisplayId>(list[i].name);
    if (*count > capacity) *count = capacity;
  }
  XRRFreeMonitors(list);
  return 0;
}

DisplayId X11Displays::main_display() {
  std::lock_guard lock(connection_mutex);
  if (!connection_) return 0;
  Monitors m(*connection_);
  if (m.count == 0) return 0;
  for (int i = 0; i < m.count; ++i)
    if (m.list[i].primary) return static_cast<DisplayId>(m.list[i].name);
  return static_cast<DisplayId>(m.list[0].name);
}

DisplayBounds X11Displays::bounds(DisplayId display) {
  std::lock_guard lock(connection_mutex);
  if (!connection_) return {};
  Monitors m(*connection_);
  const XRRMonitorInfo* info = m.find(display);
  if (info == nullptr) return {};
  x11::Point p = connection_->to_global({info->x, info->y});
  return {double(p.x), double(p.y), double(info->width), double(info->height)};
}

bool X11Displays::is_builtin(DisplayId display) {
  std::lock_guard lock(connection_mutex);
  if (!connection_) return false;
  Monitors m(*connection_);
  const XRRMonitorInfo* info = m.find(display);
  if (info == nullptr || info->noutput < 1) return false;
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(connection_->display(), connection_->root());
  if (resources == nullptr) return false;
  bool builtin = false;
  if (XRROutputInfo* output = XRRGetOutputInfo(connection_->display(), resources, info->outputs[0])) {
    std::string_view name(output->name, static_cast<size_t>(output->nameLen));
    builtin = name.starts_with("eDP") || name.starts_with("LVDS") || name.starts_with("DSI");
    XRRFreeOutputInfo(output);
  }
  XRRFreeScreenResources(resources);
  return builtin;
}

}  // namespace palomir::capture
