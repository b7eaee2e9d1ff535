#include "platform/x11/window_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/x11/connection.h"

namespace palomir::x11 {
namespace {

std::string x_error(int code) { return "X 서버가 요청을 거절했습니다 (오류 " + std::to_string(code) + ")"; }

bool wm_running(Display* d) {
  Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format,
                                        &count, &after, &data) == Success &&
                     type == XA_WINDOW && count == 1;
  if (data != nullptr) XFree(data);
  return found;
}

// A request's length is a 16-bit count of 4-byte words and each rectangle
// takes two of them: longer lists go in several requests.
constexpr std::size_t kRectsPerRequest = 16384;

void combine(Display* d, ::Window w, std::span<const ShapeRect> rects, int op) {
  std::vector<XRectangle> chunk;
  for (std::size_t i = 0; i < rects.size(); i += kRectsPerRequest) {
    chunk.clear();
    for (std::size_t j = i; j < rects.size() && j < i + kRectsPerRequest; ++j) {
      const ShapeRect& r = rects[j];
      chunk.push_back({static_cast<short>(r.x), static_cast<short>(r.y), static_cast<unsigned short>(r.width),
                       static_cast<unsigned short>(r.height)});
    }
    XShapeCombineRectangles(d, w, ShapeBounding, 0, 0, chunk.data(), static_cast<int>(chunk.size()), op, Unsorted);
  }
}

bool bounding_shaped(Display* d, ::Window w) {
  Bool shaped = False, clip_shaped = False;
  int x = 0, y = 0, cx = 0, cy = 0;
  unsigned int width = 0, height = 0, cw = 0, ch = 0;
  return XShapeQueryExtents(d, w, &shaped, &x, &y, &width, &height, &clip_shaped, &cx, &cy, &cw, &ch) != 0 &&
         shaped != False;
}

std::vector<Atom> wm_state(Display* d, ::Window w) {
  Atom state = XInternAtom(d, "_NET_WM_STATE", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<Atom> atoms;
  if (XGetWindowProperty(d, w, state, 0, 1024, False, XA_ATOM, &type, &format, &count, &after, &data) == Success &&
      type == XA_ATOM && format == 32 && data != nullptr) {
    auto* list = reinterpret_cast<Atom*>(data);
    atoms.assign(list, list + count);
  }
  if (data != nullptr) XFree(data);
  return atoms;
}

}  // namespace

std::unique_ptr<WindowSystem> WindowSystem::attach(_XDisplay* display) {
  if (display == nullptr) return nullptr;
  auto queries = Connection::open(DisplayString(display));
  if (!queries) return nullptr;
  return std::unique_ptr<WindowSystem>(new WindowSystem(display, std::move(queries)));
}

WindowSystem::WindowSystem(_XDisplay* display, std::unique_ptr<Connection> queries)
    : display_(display), queries_(std::move(queries)) {}

WindowSystem::~WindowSystem() = default;

RootPoint WindowSystem::to_root(int x, int y) const {
  const Point p = queries_->to_root({x, y});
  return {p.x, p.y};
}

Result<void> WindowSystem::set_click_through(unsigned long window, bool on) {
  int event_base = 0, error_base = 0;
  if (!XShapeQueryExtension(display_, &event_base, &error_base)) {
    return fail("X 서버에 SHAPE 확장이 없습니다");
  }
  ErrorTrap trap(display_);
  if (on) {
    XShapeCombineRectangles(display_, window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  } else {
    XShapeCombineMask(display_, window, ShapeInput, 0, 0, 0 /* None: back to the default */, ShapeSet);
  }
  if (trap.failed()) return fail(x_error(trap.error_code()));
  if (click_through(window) != on) return fail("입력 영역이 바뀌지 않았습니다");
  return {};
}

bool WindowSystem::click_through(unsigned long window) {
  ErrorTrap trap(display_);
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(display_, window, ShapeInput, &count, &ordering);
  if (rects != nullptr) XFree(rects);
  return !trap.failed() && count == 0;
}

Result<void> WindowSystem::set_shape(unsigned long window, const std::optional<std::vector<ShapeRect>>& visible) {
  int event_base = 0, error_base = 0;
  if (!XShapeQueryExtension(display_, &event_base, &error_base)) return fail("X 서버에 SHAPE 확장이 없습니다");
  ErrorTrap trap(display_);
  if (!visible) {
    XShapeCombineMask(display_, window, ShapeBounding, 0, 0, 0 /* None: back to the default */, ShapeSet);
  } else {
    // An empty set first, so a list of several requests never leaves part
    // of the old shape behind.
    XShapeCombineRectangles(display_, window, ShapeBounding, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    combine(display_, window, *visible, ShapeUnion);
  }
  if (trap.failed()) return fail(x_error(trap.error_code()));
  if (bounding_shaped(display_, window) != visible.has_value()) return fail("창 모양이 바뀌지 않았습니다");
  return {};
}

Result<void> WindowSystem::change_shape(unsigned long window, std::span<const ShapeRect> added,
                                        std::span<const ShapeRect> removed) {
  int event_base = 0, error_base = 0;
  if (!XShapeQueryExtension(display_, &event_base, &error_base)) return fail("X 서버에 SHAPE 확장이 없습니다");
  ErrorTrap trap(display_);
  combine(display_, window, added, ShapeUnion);
  combine(display_, window, removed, ShapeSubtract);
  if (trap.failed()) return fail(x_error(trap.error_code()));
  return {};
}

std::optional<std::vector<ShapeRect>> WindowSystem::shape(unsigned long window) {
  ErrorTrap trap(display_);
  if (!bounding_shaped(display_, window)) return std::nullopt;
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(display_, window, ShapeBounding, &count, &ordering);
  std::vector<ShapeRect> out;
  for (int i = 0; i < count; ++i) {
    out.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
  }
  if (rects != nullptr) XFree(rects);
  if (trap.failed()) return std::nullopt;
  return out;
}

std::unique_ptr<shell::CompositorWatch> WindowSystem::watch_compositor() const {
  return CompositorWatch::open(DisplayString(display_));
}

Result<void> WindowSystem::set_demands_attention(unsigned long window, bool on) {
  ErrorTrap trap(display_);
  // ICCCM urgency: the client's own hint.
  XWMHints* hints = XGetWMHints(display_, window);
  XWMHints fresh{};
  XWMHints* h = hints != nullptr ? hints : &fresh;
  if (on) {
    h->flags |= XUrgencyHint;
  } else {
    h->flags &= ~XUrgencyHint;
  }
  XSetWMHints(display_, window, h);
  if (hints != nullptr) XFree(hints);

  // EWMH: a mapped window's state belongs to the window manager, if any.
  Atom state = XInternAtom(display_, "_NET_WM_STATE", False);
  Atom attention = XInternAtom(display_, "_NET_WM_STATE_DEMANDS_ATTENTION", False);
  XWindowAttributes attributes{};
  const bool mapped = XGetWindowAttributes(display_, window, &attributes) != 0 &&
                      attributes.map_state != IsUnmapped;
  const bool managed = mapped && wm_running(display_);
  if (managed) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = state;
    e.xclient.format = 32;
    e.xclient.data.l[0] = on ? 1 : 0;  // _NET_WM_STATE_ADD / _REMOVE
    e.xclient.data.l[1] = static_cast<long>(attention);
    e.xclient.data.l[3] = 1;  // from an application
    XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  } else {
    std::vector<Atom> atoms = wm_state(display_, window);
    std::erase(atoms, attention);
    if (on) atoms.push_back(attention);
    XChangeProperty(display_, window, state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
  }
  if (trap.failed()) return fail(x_error(trap.error_code()));
  if (urgent(window) != on) return fail("주의 요청 표시가 바뀌지 않았습니다");
  return {};
}

Result<void> WindowSystem::focus(unsigned long window) {
  ErrorTrap trap(display_);
  XSetInputFocus(display_, window, RevertToParent, CurrentTime);
  if (trap.failed()) return fail(x_error(trap.error_code()));
  ::Window focused = 0;
  int revert = 0;
  XGetInputFocus(display_, &focused, &revert);
  if (focused != window) return fail("입력 포커스가 옮겨지지 않았습니다");
  return {};
}

bool WindowSystem::window_manager_running() { return wm_running(display_); }

bool WindowSystem::demands_attention(unsigned long window) {
  ErrorTrap trap(display_);
  Atom attention = XInternAtom(display_, "_NET_WM_STATE_DEMANDS_ATTENTION", False);
  const auto atoms = wm_state(display_, window);
  return !trap.failed() && std::find(atoms.begin(), atoms.end(), attention) != atoms.end();
}

bool WindowSystem::urgent(unsigned long window) {
  ErrorTrap trap(display_);
  XWMHints* hints = XGetWMHints(display_, window);
  const bool set = hints != nullptr && (hints->flags & XUrgencyHint) != 0;
  if (hints != nullptr) XFree(hints);
  return !trap.failed() && set;
}

std::unique_ptr<CompositorWatch> CompositorWatch::open(const char* display_name) {
  auto connection = Connection::open(display_name);
  if (!connection) return nullptr;
  return std::unique_ptr<CompositorWatch>(new CompositorWatch(std::move(connection)));
}

CompositorWatch::CompositorWatch(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {
  Display* d = connection_->display();
  const int screen = DefaultScreen(d);
  const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
  selection_ = XInternAtom(d, name.c_str(), False);
  int error_base = 0;
  if (XFixesQueryExtension(d, &xfixes_event_base_, &error_base)) {
    int major = 0, minor = 0;
    XFixesQueryVersion(d, &major, &minor);
    XFixesSelectSelectionInput(d, RootWindow(d, screen), selection_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    follows_ = true;
  }
  // Asked after subscribing, so a change in between is not missed.
  running_ = owned();
  update();
}

CompositorWatch::~CompositorWatch() = default;

int CompositorWatch::fd() const { return ConnectionNumber(connection_->display()); }

bool CompositorWatch::owned() const { return XGetSelectionOwner(connection_->display(), selection_) != None; }

bool CompositorWatch::update() {
  Display* d = connection_->display();
  const bool was = running_;
  // The owner is asked again after every batch of events; that round trip
  // may queue further events, so look until none is left, leaving nothing
  // buffered that the descriptor would not announce.
  for (;;) {
    bool seen = false;
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      seen = true;
    }
    if (!seen) break;
    running_ = owned();
  }
  return running_ != was;
}

}  // namespace palomir::x11
