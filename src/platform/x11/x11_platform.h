#pragma once
// The X11 platform's factory.
#include "platform/platform.h"

namespace palomir::platform::x11 {

void before_toolkit();
Result<Backends> make_backends(commands::ChildReaper* reaper);

}  // namespace palomir::platform::x11
