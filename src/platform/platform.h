#pragma once
// The operating system behind one seam. The shell chooses a platform once at
// start and asks its factory for every backend it needs; no backend header
// reaches the shell.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "capture/display_service.h"
#include "capture/grabber.h"
#include "commands/opener.h"
#include "commands/settings_panel.h"
#include "common/result.h"
#include "input/input_system.h"
#include "permissions/permissions.h"
#include "shell/native_windows.h"

namespace palomir::commands {
class ChildReaper;
}

namespace palomir::platform {

enum class Kind { X11, Wayland };

std::string_view name(Kind kind);

struct Choice {
  Kind kind = Kind::X11;
  std::string reason;  // what decided it, for the one line on standard error
};

// PALOMIR_PLATFORM ("x11" or "wayland") decides when set; otherwise a Wayland
// session (XDG_SESSION_TYPE=wayland, or WAYLAND_DISPLAY set) chooses Wayland
// and anything else X11. An unknown PALOMIR_PLATFORM is an error.
using Environment = std::function<const char*(const char* name)>;
Result<Choice> choose(const Environment& env);

struct Backends {
  // Shared by the capture threads; its displays() are theirs.
  std::shared_ptr<capture::CaptureBackend> capture;
  // The display list for the commands on the main thread.
  std::unique_ptr<capture::DisplayService> displays;
  std::unique_ptr<input::InputSystem> input;
  std::unique_ptr<permissions::PermissionService> permissions;
  std::unique_ptr<commands::Opener> opener;
  // The desktop's own settings for the screen and input permissions.
  std::unique_ptr<commands::SettingsPanel> settings;
  // The window system's helpers for the agent's own windows, made once the
  // toolkit runs (they may use its connection); null where there are none.
  std::function<std::unique_ptr<shell::NativeWindows>()> native_windows;
};

// Whether this build has the platform's backends.
bool available(Kind kind);

// Before the toolkit starts and before any backend is made: what the platform must set up first.
void before_toolkit(Kind kind);

// `reaper` waits for the programs the opener starts.
Result<Backends> make_backends(Kind kind, commands::ChildReaper* reaper);

}  // namespace palomir::platform
