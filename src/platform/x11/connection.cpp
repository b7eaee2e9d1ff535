#include "platform/x11/connection.h"

#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <cstdio>

namespace palomir::x11 {
namespace {

thread_local ErrorTrap* current_trap = nullptr;
std::once_flag handler_once;

}  // namespace

int trap_handler(Display*, XErrorEvent* event) {
  if (current_trap != nullptr) {
    if (current_trap->error_code_ == 0) current_trap->error_code_ = event->error_code;
    return 0;
  }
  // An untrapped error must not take the whole agent down.
  std::fprintf(stderr, "x11: error %d (request %d)\n", event->error_code, event->request_code);
  return 0;
}

void init_threads() {
  static std::once_flag once;
  std::call_once(once, [] { XInitThreads(); });
}

std::unique_ptr<Connection> Connection::open(const char* name) {
  init_threads();
  std::call_once(handler_once, [] { XSetErrorHandler(trap_handler); });
  Display* display = XOpenDisplay(name);
  if (display == nullptr) return nullptr;
  return std::unique_ptr<Connection>(new Connection(display));
}

Connection::Connection(Display* display) : display_(display), root_(DefaultRootWindow(display)) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  xtest_ = XTestQueryExtension(display_, &event_base, &error_base, &major, &minor) == True;
  shm_ = XShmQueryExtension(display_) == True;
  if (XRRQueryExtension(display_, &event_base, &error_base) == True &&
      XRRQueryVersion(display_, &major, &minor) != 0) {
    randr_ = major > 1 || (major == 1 && minor >= 5);
  }
}

Connection::~Connection() { XCloseDisplay(display_); }

Point Connection::main_origin() const {
  if (!randr_) return {0, 0};
  int count = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display_, root_, True, &count);
  Point origin{0, 0};
  if (monitors != nullptr && count > 0) {
    int pick = 0;
    for (int i = 0; i < count; ++i) {
      if (monitors[i].primary) {
        pick = i;
        break;
      }
    }
    origin = {monitors[pick].x, monitors[pick].y};
  }
  if (monitors != nullptr) XRRFreeMonitors(monitors);
  return origin;
}

Point Connection::to_root(Point global) const {
  Point o = main_origin();
  return {global.x + o.x, global.y + o.y};
}

Point Connection::to_global(Point root) const {
  Point o = main_origin();
  return {root.x - o.x, root.y - o.y};
}

ErrorTrap::ErrorTrap(Display* display) : display_(display), previous_(current_trap) {
  std::call_once(handler_once, [] { XSetErrorHandler(trap_handler); });
  current_trap = this;
}

ErrorTrap::~ErrorTrap() {
  XSync(display_, False);
  current_trap = previous_;
}

bool ErrorTrap::failed() {
  XSync(display_, False);
  return error_code_ != 0;
}

}  // namespace palomir::x11
