#include "platform/gnome/gnome_platform.h"

#include <QGuiApplication>

#include <cstdlib>

#include "commands/opener_xdg.h"
#include "platform/gnome/gnome_backends.h"
#include "platform/x11/input_x11.h"
#include "platform/x11/threads.h"
#include "platform/x11/window_x11.h"

namespace palomir::platform::gnome {

namespace {
bool has_xwayland() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}
}  // namespace

void before_toolkit() {
  if (!has_xwayland()) return;
  palomir::x11::init_threads();
  // An explicit choice of the toolkit's platform stays the customer's.
  ::setenv("QT_QPA_PLATFORM", "xcb", 0);
}

Result<Backends> make_backends(commands::ChildReaper* reaper) {
  auto service = GnomeService::start({});
  if (!service) return fail(service.error());
  Backends b;
  b.capture = std::make_shared<GnomeCaptureBackend>(*service);
  b.displays = std::make_unique<GnomeDisplays>(*service);
  // The agent's own windows are X clients on Xwayland: listed there.
  if (has_xwayland()) {
    auto xwayland = std::make_shared<input::X11InputSystem>();
    b.input = std::make_unique<GnomeInputSystem>(
        *service, xwayland,
        [xwayland](std::span<const uint32_t> keysyms) { return xwayland->layout_has(keysyms); });
  } else {
    b.input = std::make_unique<GnomeInputSystem>(*service, nullptr);
  }
  b.permissions = std::make_unique<GnomePermissions>(*service);
  b.opener = std::make_unique<commands::XdgOpener>(reaper);
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  b.settings = std::make_unique<commands::DesktopSettingsPanel>(reaper, desktop != nullptr ? desktop : "");
  b.native_windows = []() -> std::unique_ptr<shell::NativeWindows> {
    // On Qt's own Wayland platform the compositor places windows: none.
    auto* app = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (app == nullptr) return nullptr;
    return palomir::x11::WindowSystem::attach(app->display());
  };
  return b;
}

}  // namespace palomir::platform::gnome
