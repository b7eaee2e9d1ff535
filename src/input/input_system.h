#pragma once
// What input injection needs from the operating system: event sources, the
// posting of pointer, wheel, key and Unicode-string events, and the list of
// on-screen windows. Pointer positions come relative to the shared monitor
// (MonitorPoint); window positions are global display points (origin at the
// main display's top-left corner, y downwards). Key numbers are the program's own
// virtual key codes (those of the ANSI Mac keyboard); a backend translates.
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "capture/shared_monitor.h"

namespace palomir::input {

enum class MouseEventType : uint32_t {
  kLeftDown = 1,
  kLeftUp = 2,
  kRightDown = 3,
  kRightUp = 4,
  kMoved = 5,
  kOtherDown = 25,
  kOtherUp = 26,
};

enum class MouseButton : uint32_t { kLeft = 0, kRight = 1, kCenter = 2 };

// Modifier flags carried by a key event.
using EventFlags = uint64_t;
inline constexpr EventFlags kFlagShift = 0x20000;
inline constexpr EventFlags kFlagControl = 0x40000;
inline constexpr EventFlags kFlagAlternate = 0x80000;
inline constexpr EventFlags kFlagCommand = 0x100000;

// One event source; the backend releases whatever it holds when dropped.
class EventSource {
 public:
  virtual ~EventSource() = default;
};

using WindowBounds = capture::DisplayBounds;  // global display points

// One on-screen window. A member the system did not report is empty.
struct WindowInfo {
  std::optional<int64_t> owner_pid;
  std::optional<WindowBounds> bounds;
};

// Where a pointer event goes: points from the top-left corner of the area
// input maps on (the shared monitor; the whole desktop while nothing is
// shared), with that area in global display points. A backend that works per
// monitor (a screen cast's stream) takes the point as it is; one that works
// on the whole desktop adds the area's origin.
struct MonitorPoint {
  int32_t x = 0;
  int32_t y = 0;
  capture::ScreenRect monitor;
  double global_x() const { return static_cast<double>(monitor.left) + x; }
  double global_y() const { return static_cast<double>(monitor.top) + y; }
  bool operator==(const MonitorPoint&) const = default;
};

class InputSystem {
 public:
  virtual ~InputSystem() = default;
  // A fresh source, or null when input cannot be posted at all.
  virtual std::unique_ptr<EventSource> create_source() = 0;
  // Each post returns false when the event could not be made; then nothing
  // of it was posted.
  virtual bool post_mouse(EventSource& source, MouseEventType type, MouseButton button, const MonitorPoint& at) = 0;
  // Line-unit scroll at the pointer: vertical and horizontal wheel steps.
  virtual bool post_scroll(EventSource& source, int32_t vertical, int32_t horizontal) = 0;
  virtual bool post_key(EventSource& source, uint16_t virtual_key, bool down, EventFlags flags) = 0;
  // A key event that carries a string of UTF-16 units instead of a key's
  // meaning; no flags. A backend that types the string key by key gives up
  // once `stop` is requested, puts back what it changed and reports success:
  // stopping is not a failure.
  virtual bool post_unicode(EventSource& source, uint16_t virtual_key, bool down, std::u16string_view text,
                            std::stop_token stop) = 0;
  // Lets go of a button or key an earlier post pressed, where the pointer
  // is and with no modifier change around it: the end of the session must
  // not leave the customer's desktop with a drag going on or a key held.
  virtual bool release_button(EventSource& source, MouseButton button) = 0;
  virtual bool release_key(EventSource& source, uint16_t virtual_key) = 0;
  // Nothing more waits to be posted for now: a backend that borrowed
  // something for typing (X11: spare key codes) puts it back here, not after
  // every string, so that a long text changes the keymap as seldom as it can.
  // Once `interrupt` is requested (new input arrived) it stops putting back
  // and keeps the rest for a later call. True once nothing stays borrowed.
  virtual bool end_typing(std::stop_token interrupt) { return true; }
  // On-screen windows, front-most first, desktop excluded; none when the
  // list cannot be read.
  virtual std::optional<std::vector<WindowInfo>> window_list() = 0;
};

}  // namespace palomir::input
