#pragma once
// The X11 side of the agent's top-level windows, for what the toolkit does
// not offer: an empty input region (clicks pass through), the attention
// request and its withdrawal, and the root position of a point in global
// display points. Window requests go out on the toolkit's own Xlib display
// so they stay in order with its requests; no Xlib header leaks from here.
#include <memory>

#include "common/result.h"

struct _XDisplay;

namespace palomir::x11 {

class Connection;

struct RootPoint {
  int x = 0;
  int y = 0;
};

class WindowSystem {
 public:
  // `display`: the toolkit's connection (not owned). Null when the display
  // cannot be used.
  static std::unique_ptr<WindowSystem> attach(_XDisplay* display);
  ~WindowSystem();
  WindowSystem(const WindowSystem&) = delete;
  WindowSystem& operator=(const WindowSystem&) = delete;

  // Global display points (origin at the main display's top-left) to root
  // window coordinates.
  RootPoint to_root(int x, int y) const;

  // Empty input region when on, the default (whole window) when off; read
  // back to be sure.
  Result<void> set_click_through(unsigned long window, bool on);
  // The urgency hint and _NET_WM_STATE_DEMANDS_ATTENTION, set or cleared.
  // A window manager gets the state change as a request; without one the
  // property is ours to write.
  Result<void> set_demands_attention(unsigned long window, bool on);

  // Without a window manager the toolkit's focus request carries its last
  // event time and loses to any later focus change; this one takes effect
  // now. With a window manager running, leave focus to the toolkit.
  Result<void> focus(unsigned long window);
  bool window_manager_running();

  // Readers for tests and checks.
  bool click_through(unsigned long window);
  bool demands_attention(unsigned long window);
  bool urgent(unsigned long window);

 private:
  WindowSystem(_XDisplay* display, std::unique_ptr<Connection> queries);
  _XDisplay* display_;
  std::unique_ptr<Connection> queries_;  // RandR queries for to_root
};

}  // namespace palomir::x11
