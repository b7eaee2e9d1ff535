#include "platform/x11/x11_platform.h"

#include <QGuiApplication>

#include <cstdlib>

#include "commands/opener_xdg.h"
#include "platform/x11/displays_x11.h"
#include "platform/x11/grabber_x11.h"
#include "platform/x11/input_x11.h"
#include "platform/x11/permissions_x11.h"
#include "platform/x11/threads.h"
#include "platform/x11/window_x11.h"

namespace palomir::platform::x11 {

void before_toolkit() { palomir::x11::init_threads(); }

Result<Backends> make_backends(commands::ChildReaper* reaper) {
  Backends b;
  b.capture = std::make_shared<capture::X11CaptureBackend>();
  b.displays = std::make_unique<capture::X11Displays>();
  b.input = std::make_unique<input::X11InputSystem>();
  b.permissions = std::make_unique<permissions::X11Permissions>();
  b.opener = std::make_unique<commands::XdgOpener>(reaper);
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  b.settings = std::make_unique<commands::DesktopSettingsPanel>(reaper, desktop != nullptr ? desktop : "");
  // Window requests go out on the toolkit's own connection, in order with
  // its requests.
  b.native_windows = []() -> std::unique_ptr<shell::NativeWindows> {
    auto* app = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return palomir::x11::WindowSystem::attach(app != nullptr ? app->display() : nullptr);
  };
  return b;
}

}  // namespace palomir::platform::x11
