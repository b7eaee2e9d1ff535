#pragma once
// The Wayland platform's factory on wlroots compositors (sway, river, labwc,
// Hyprland): screencopy and virtual input, no dialog.
#include "platform/platform.h"

namespace palomir::platform::wlroots {

// Fails when the compositor offers neither wlr-screencopy nor virtual input.
Result<Backends> make_backends(commands::ChildReaper* reaper);

}  // namespace palomir::platform::wlroots
