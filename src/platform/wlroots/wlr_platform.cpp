#include "platform/wlroots/wlr_platform.h"

#include <QGuiApplication>

#include <cstdlib>

#include "commands/opener_xdg.h"
#include "platform/wlroots/wlr_backends.h"
#include "platform/x11/input_x11.h"
#include "platform/x11/window_x11.h"

namespace palomir::platform::wlroots {

Result<Backends> make_backends(commands::ChildReaper* reaper) {
  auto service = WlrService::start({});
  if (!service) return fail(service.error());
  const char* display = std::getenv("DISPLAY");
  const bool xwayland = display != nullptr && *display != '\0';
  Backends b;
  b.capture = std::make_shared<WlrCaptureBackend>(*service);
  b.displays = std::make_unique<WlrDisplays>(*service);
  // The agent's own windows are X clients on Xwayland: listed there.
  b.input = std::make_unique<WlrInputSystem>(*service, xwayland ? std::make_shared<input::X11InputSystem>() : nullptr);
  b.permissions = std::make_unique<WlrPermissions>(*service);
  b.opener = std::make_unique<commands::XdgOpener>(reaper);
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  b.settings = std::make_unique<commands::DesktopSettingsPanel>(reaper, desktop != nullptr ? desktop : "");
  b.native_windows = []() -> std::unique_ptr<shell::NativeWindows> {
    auto* app = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (app == nullptr) return nullptr;
    return palomir::x11::WindowSystem::attach(app->display());
  };
  return b;
}

}  // namespace palomir::platform::wlroots
