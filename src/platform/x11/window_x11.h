#pragma once
// The X11 side of the agent's top-level windows, for what the toolkit does
// not offer: an empty input region (clicks pass through), a bounding shape
// (only part of the window seen), the attention request and its withdrawal,
// the root position of a point in global display points, and whether a
// compositing manager runs. Window requests go out on the toolkit's own Xlib
// display so they stay in order with its requests; no Xlib header leaks from
// here.
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/result.h"
#include "commands/shape_rect.h"
#include "shell/native_windows.h"

struct _XDisplay;

namespace palomir::x11 {

class Connection;
class CompositorWatch;
using commands::ShapeRect;

struct RootPoint {
  int x = 0;
  int y = 0;
};

class WindowSystem : public shell::NativeWindows {
 public:
  // `display`: the toolkit's connection (not owned). Null when the display
  // cannot be used.
  static std::unique_ptr<WindowSystem> attach(_XDisplay* display);
  ~WindowSystem() override;
  WindowSystem(const WindowSystem&) = delete;
  WindowSystem& operator=(const WindowSystem&) = delete;

  // Global display points (origin at the main display's top-left) to root
  // window coordinates.
  RootPoint to_root(int x, int y) const;
  shell::NativePoint to_native(int x, int y) const override {
    const RootPoint p = to_root(x, y);
    return {p.x, p.y};
  }

  // Empty input region when on, the default (whole window) when off; read
  // back to be sure.
  Result<void> set_click_through(unsigned long window, bool on) override;
  // The bounding shape: the whole window (nullopt) or only these
  // rectangles (none: nothing of it is seen). Read back to be sure.
  Result<void> set_shape(unsigned long window, const std::optional<std::vector<ShapeRect>>& visible) override;
  // Adds and takes away rectangles of the bounding shape.
  Result<void> change_shape(unsigned long window, std::span<const ShapeRect> added,
                            std::span<const ShapeRect> removed) override;

  // Follows the compositing manager of this display's default screen on a
  // connection of its own; null when none can be opened.
  std::unique_ptr<shell::CompositorWatch> watch_compositor() const override;

  // The urgency hint and _NET_WM_STATE_DEMANDS_ATTENTION, set or cleared.
  // A window manager gets the state change as a request; without one the
  // property is ours to write.
  Result<void> set_demands_attention(unsigned long window, bool on) override;

  // Without a window manager the toolkit's focus request carries its last
  // event time and loses to any later focus change; this one takes effect
  // now. With a window manager running, leave focus to the toolkit.
  Result<void> focus(unsigned long window) override;
  bool window_manager_running() override;

  // Readers for tests and checks.
  bool click_through(unsigned long window);
  bool demands_attention(unsigned long window);
  bool urgent(unsigned long window);
  // The bounding shape's rectangles, or nullopt when the window has none.
  std::optional<std::vector<ShapeRect>> shape(unsigned long window);

 private:
  WindowSystem(_XDisplay* display, std::unique_ptr<Connection> queries);
  _XDisplay* display_;
  std::unique_ptr<Connection> queries_;  // RandR queries for to_root
};

// Whether a compositing manager runs: the _NET_WM_CM_S<screen> selection has
// an owner. Changes of owner arrive as XFixes events on the watch's own
// connection; the caller waits for fd() to be readable and calls update().
class CompositorWatch : public shell::CompositorWatch {
 public:
  // `display_name` as for XOpenDisplay; the default screen of that display.
  static std::unique_ptr<CompositorWatch> open(const char* display_name);
  ~CompositorWatch() override;
  CompositorWatch(const CompositorWatch&) = delete;
  CompositorWatch& operator=(const CompositorWatch&) = delete;

  int fd() const override;
  bool running() const override { return running_; }
  // False when the server cannot report changes (no XFixes): running() then
  // stays as it was at open().
  bool follows() const override { return follows_; }
  // Takes every event that arrived; true when running() changed.
  bool update() override;

 private:
  explicit CompositorWatch(std::unique_ptr<Connection> connection);
  bool owned() const;
  std::unique_ptr<Connection> connection_;
  unsigned long selection_ = 0;
  int xfixes_event_base_ = 0;
  bool follows_ = false;
  bool running_ = false;
};

}  // namespace palomir::x11
