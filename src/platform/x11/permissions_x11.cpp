#include "platform/x11/permissions_x11.h"

#include <X11/Xutil.h>

#include "platform/x11/connection.h"

namespace palomir::permissions {

X11Permissions::X11Permissions(std::string display_name) : display_name_(std::move(display_name)) {}

bool X11Permissions::screen_capture_granted() {
  auto c = x11::Connection::open(display_name_.empty() ? nullptr : display_name_.c_str());
  if (!c) return false;
  x11::ErrorTrap trap(c->display());
  XImage* image = XGetImage(c->display(), c->root(), 0, 0, 1, 1, AllPlanes, ZPixmap);
  const bool read = image != nullptr && !trap.failed();
  if (image != nullptr) XDestroyImage(image);
  return read;
}

bool X11Permissions::request_screen_capture() { return screen_capture_granted(); }

bool X11Permissions::input_trusted() {
  auto c = x11::Connection::open(display_name_.empty() ? nullptr : display_name_.c_str());
  return c && c->has_xtest();
}

std::optional<std::string> X11Permissions::executable_path() { return read_self_executable(); }

}  // namespace palomir::permissions
