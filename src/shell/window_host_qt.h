#pragma once
// The window operations over the app's top-level widgets. Positions and
// sizes arrive in global display points and are turned into root
// coordinates (where the platform has them) and then into Qt's device-independent units of the
// screen they fall on, so a window covers the same area at any scale.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "shell/page_events.h"
#include "commands/window_host.h"
#include "shell/native_windows.h"

class QWidget;  // no Qt header here: callers may have Xlib's macros in scope
class QSocketNotifier;

namespace palomir::shell {

class QtWindowHost : public commands::WindowHost {
 public:
  using Lookup = std::function<QWidget*(std::string_view label)>;
  // `native`: the window system's helpers, or null where there are none.
  QtWindowHost(Lookup lookup, PageEvents& events, std::unique_ptr<NativeWindows> native);
  ~QtWindowHost() override;

  commands::Window* window(std::string_view label) override;
  Result<void> emit(std::string_view event, const Json& payload) override;
  void post(std::function<void()> task) override;

  // Raises the shown always-on-top windows above everything else; without a
  // window manager nobody else keeps them there.
  void restack_on_top();

  // Calls `changed` at once with whether a compositing manager runs, then
  // again on every change, from the event loop.
  void follow_compositing(std::function<void(bool running)> changed);

 private:
  class QtWindow;
  Lookup lookup_;
  PageEvents& events_;
  std::unique_ptr<NativeWindows> native_;
  std::unique_ptr<CompositorWatch> compositor_;
  std::unique_ptr<QSocketNotifier> compositor_events_;
  std::function<void(bool)> compositing_changed_;
  std::map<std::string, std::unique_ptr<QtWindow>, std::less<>> windows_;
};

}  // namespace palomir::shell
