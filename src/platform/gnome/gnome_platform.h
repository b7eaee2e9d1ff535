#pragma once
// The Wayland platform's factory on GNOME: mutter's own services, no dialog.
#include "platform/platform.h"

namespace palomir::platform::gnome {

// Keeps the toolkit on X11 through Xwayland where the session has it, so
// that the agent's windows can be placed and made click-through.
void before_toolkit();
// Fails when mutter's services are not on the session bus.
Result<Backends> make_backends(commands::ChildReaper* reaper);

}  // namespace palomir::platform::gnome
