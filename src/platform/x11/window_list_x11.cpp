#include "platform/x11/window_list_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <memory>

#include "platform/x11/connection.h"

namespace palomir::input::x11_impl {
namespace {

template <class T>
struct XFreeDeleter {
  void operator()(T* p) const {
    if (p != nullptr) XFree(p);
  }
};
template <class T>
using XPtr = std::unique_ptr<T, XFreeDeleter<T>>;

std::optional<int64_t> window_pid(Display* display, Window window, Atom pid_atom) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) != Success) {
    return std::nullopt;
  }
  XPtr<unsigned char> owned(data);
  if (type != XA_CARDINAL || format != 32 || count < 1 || data == nullptr) return std::nullopt;
  return static_cast<int64_t>(*reinterpret_cast<unsigned long*>(data) & 0xFFFFFFFFul);
}

bool is_desktop(Display* display, Window window, Atom type_atom, Atom desktop_atom) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, type_atom, 0, 16, False, XA_ATOM, &type, &format, &count, &after,
                         &data) != Success) {
    return false;
  }
  XPtr<unsigned char> owned(data);
  if (type != XA_ATOM || format != 32 || data == nullptr) return false;
  const auto* atoms = reinterpret_cast<const unsigned long*>(data);
  return std::find(atoms, atoms + count, desktop_atom) != atoms + count;
}

// A top-level window, or the client a window manager's frame holds: the
// first window at most two levels down that names its process.
std::optional<Window> client_of(Display* display, Window window, Atom pid_atom, int depth) {
  if (window_pid(display, window, pid_atom)) return window;
  if (depth == 0) return std::nullopt;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return std::nullopt;
  XPtr<Window> owned(children);
  for (unsigned int i = count; i-- > 0;) {
    if (auto client = client_of(display, children[i], pid_atom, depth - 1)) return client;
  }
  return std::nullopt;
}

// A window whose input region is empty (a click-through overlay) never
// receives the pointer, so it is not a window under the pointer at all.
bool click_through(Display* display, Window window) {
  int count = 0, ordering = 0;
  XRectangle* rectangles = XShapeGetRectangles(display, window, ShapeInput, &count, &ordering);
  if (rectangles != nullptr) XFree(rectangles);
  return count == 0;
}

}  // namespace

std::optional<std::vector<WindowInfo>> read_window_list(x11::Connection& c) {
  Display* display = c.display();
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  const Atom type_atom = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
  const Atom desktop_atom = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
  int shape_event = 0, shape_error = 0;
  const bool has_shape = XShapeQueryExtension(display, &shape_event, &shape_error) == True;
  x11::ErrorTrap trap(display);  // windows may vanish while we look

  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, c.root(), &root, &parent, &children, &count) == 0) return std::nullopt;
  XPtr<Window> owned(children);

  // One origin for the whole list (to_global would ask RandR per window).
  const x11::Point origin = c.main_origin();
  std::vector<WindowInfo> windows;
  // XQueryTree lists the root's children bottom to top.
  for (unsigned int i = count; i-- > 0;) {
    const Window window = children[i];
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, window, &attributes) == 0) continue;
    if (attributes.map_state != IsViewable || attributes.c_class == InputOnly) continue;
    const std::optional<Window> client = client_of(display, window, pid_atom, 2);
    if (is_desktop(display, client.value_or(window), type_atom, desktop_atom)) continue;
    if (has_shape && (click_through(display, window) || (client && click_through(display, *client)))) continue;

    WindowInfo info;
    if (client) info.owner_pid = window_pid(display, *client, pid_atom);
    int root_x = 0, root_y = 0;
    Window child = 0;
    if (XTranslateCoordinates(display, window, c.root(), 0, 0, &root_x, &root_y, &child)) {
      info.bounds = WindowBounds{double(root_x) - origin.x, double(root_y) - origin.y, double(attributes.width),
                                 double(attributes.height)};
    }
    windows.push_back(info);
  }
  return windows;
}

}  // namespace palomir::input::x11_impl
