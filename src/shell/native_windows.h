#pragma once
// What the agent's windows need from the window system beyond the toolkit:
// where a point in global display points lies in the window system's own
// coordinates, click-through, a bounding shape, attention, a focus that
// takes effect now, and whether a compositing manager runs. A platform
// supplies one; without it only the toolkit's own operations are used.
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "commands/shape_rect.h"
#include "common/result.h"

namespace palomir::shell {

struct NativePoint {
  int x = 0;
  int y = 0;
};

// Whether a compositing manager runs. The caller waits for fd() to be
// readable and calls update().
class CompositorWatch {
 public:
  virtual ~CompositorWatch() = default;
  virtual int fd() const = 0;
  virtual bool running() const = 0;
  // False when the system cannot report changes: running() then stays as it
  // was when the watch began.
  virtual bool follows() const = 0;
  // Takes every event that arrived; true when running() changed.
  virtual bool update() = 0;
};

// Windows are named by the toolkit's native window id.
class NativeWindows {
 public:
  virtual ~NativeWindows() = default;
  virtual NativePoint to_native(int x, int y) const = 0;
  virtual Result<void> set_click_through(unsigned long window, bool on) = 0;
  // The whole window (nullopt) or only these rectangles (none: nothing).
  virtual Result<void> set_shape(unsigned long window, const std::optional<std::vector<commands::ShapeRect>>& visible) = 0;
  virtual Result<void> change_shape(unsigned long window, std::span<const commands::ShapeRect> added,
                                    std::span<const commands::ShapeRect> removed) = 0;
  // Null when the compositing manager cannot be followed.
  virtual std::unique_ptr<CompositorWatch> watch_compositor() const = 0;
  virtual Result<void> set_demands_attention(unsigned long window, bool on) = 0;
  virtual Result<void> focus(unsigned long window) = 0;
  virtual bool window_manager_running() = 0;
};

}  // namespace palomir::shell
