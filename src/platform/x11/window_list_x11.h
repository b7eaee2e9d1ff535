#pragma once
// The on-screen windows of an X server in stacking order, as the own-window
// test of pointer injection reads them. Xlib stays out of this header.
#include <optional>
#include <vector>

#include "input/input_system.h"

namespace palomir::x11 {
class Connection;
}

namespace palomir::input::x11_impl {

// Viewable top-level windows, front-most first, with the process in
// _NET_WM_PID of the window or of the client a frame holds, in global
// display points. Desktop windows and windows with an empty input region
// (click-through) are left out: the pointer never lands on them. None when
// the tree cannot be read.
std::optional<std::vector<WindowInfo>> read_window_list(x11::Connection& connection);

}  // namespace palomir::input::x11_impl
