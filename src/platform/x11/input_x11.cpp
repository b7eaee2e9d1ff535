#include "platform/x11/input_x11.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cmath>

#include "platform/x11/keymap_x11.h"
#include "input/keys.h"
#include "platform/x11/typer_x11.h"
#include "platform/x11/window_list_x11.h"
#include "platform/x11/connection.h"

namespace palomir::input {
namespace {

using namespace x11_impl;

struct XSource : EventSource {};

unsigned int x_button(MouseButton button) {
  switch (button) {
    case MouseButton::kRight:
      return 3;
    case MouseButton::kCenter:
      return 2;
    case MouseButton::kLeft:
      break;
  }
  return 1;
}

int32_t to_int(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<int32_t>(std::clamp(std::round(v), -2147483648.0, 2147483647.0));
}

}  // namespace

X11InputSystem::X11InputSystem(const char* display_name) : X11InputSystem(display_name, Options{}) {}

X11InputSystem::X11InputSystem(const char* display_name, Options options) : options_(options) {
  if (display_name != nullptr) display_name_ = display_name;
}

X11InputSystem::~X11InputSystem() { end_typing(std::stop_token()); }

x11::Connection* X11InputSystem::connection() {
  if (!connection_) {
    connection_ = x11::Connection::open(display_name_ ? display_name_->c_str() : nullptr);
    keys_ = std::make_unique<PressedKeys>();
  }
  return connection_.get();
}

void X11InputSystem::drain_events() {
  // Nobody reads this connection's events; keymap notices would pile up.
  Display* display = connection_->display();
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
  }
}

std::unique_ptr<EventSource> X11InputSystem::create_source() {
  std::lock_guard lock(mutex_);
  x11::Connection* c = connection();
  if (c == nullptr || !c->has_xtest()) return nullptr;
  return std::make_unique<XSource>();
}

bool X11InputSystem::post_mouse(EventSource&, MouseEventType type, MouseButton button, const MonitorPoint& on) {
  // XTest moves over the whole root window: global display points.
  const double x = on.global_x();
  const double y = on.global_y();
  std::lock_guard lock(mutex_);
  x11::Connection* c = connection();
  if (c == nullptr || !c->has_xtest()) return false;
  Display* display = c->display();
  const x11::Point at = c->to_root({to_int(x), to_int(y)});
  x11::ErrorTrap trap(display);
  // Every pointer event has a position: go there first.
  XTestFakeMotionEvent(display, DefaultScreen(display), at.x, at.y, CurrentTime);
  switch (type) {
    case MouseEventType::kMoved:
      break;
    case MouseEventType::kLeftDown:
    case MouseEventType::kRightDown:
    case MouseEventType::kOtherDown:
      XTestFakeButtonEvent(display, x_button(button), True, CurrentTime);
      break;
    case MouseEventType::kLeftUp:
    case MouseEventType::kRightUp:
    case MouseEventType::kOtherUp:
      XTestFakeButtonEvent(display, x_button(button), False, CurrentTime);
      break;
  }
  const bool ok = !trap.failed();
  drain_events();
  return ok;
}

bool X11InputSystem::post_scroll(EventSource&, int32_t vertical, int32_t horizontal) {
  std::lock_guard lock(mutex_);
  x11::Connection* c = connection();
  if (c == nullptr || !c->has_xtest()) return false;
  Display* display = c->display();
  x11::ErrorTrap trap(display);
  // Buttons 4/5 scroll up/down, 6/7 left/right; one click per line. A
  // positive vertical step scrolls up, a positive horizontal one left.
  auto clicks = [&](unsigned int button, int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
      XTestFakeButtonEvent(display, button, True, CurrentTime);
      XTestFakeButtonEvent(display, button, False, CurrentTime);
    }
  };
  const int64_t v = vertical;
  const int64_t h = horizontal;
  clicks(v > 0 ? 4 : 5, std::min<int64_t>(v < 0 ? -v : v, 100));
  clicks(h > 0 ? 6 : 7, std::min<int64_t>(h < 0 ? -h : h, 100));
  const bool ok = !trap.failed();
  drain_events();
  return ok;
}

bool X11InputSystem::post_key(EventSource&, uint16_t virtual_key, bool down, EventFlags flags) {
  const KeyMapping* key = physical_key_for(virtual_key);
  if (key == nullptr) return false;
  std::lock_guard lock(mutex_);
  x11::Connection* c = connection();
  if (c == nullptr || !c->has_xtest()) return false;
  x11::ErrorTrap trap(c->display());
  std::optional<KeyboardMap> map = KeyboardMap::read(*c);
  if (!map) return false;
  // The key by its position; the layout gives it its meaning. The event's
  // own flags decide the level.
  std::optional<KeyNumber> code = physical_keycode(*c, *key);
  if (!code) return false;
  {
    ModifierScope modifiers(*c, *keys_, *map, flags, modifier_kind_of(map->at(*code, 0)));
    keys_->post(*c, *code, down);
  }
  const bool ok = !trap.failed();
  drain_events();
  return ok;
}

bool X11InputSystem::post_unicode(EventSource&, uint16_t, bool down, std::u16string_view text,
                                  std::stop_token stop) {
  std::lock_guard lock(mutex_);
  x11::Connection* c = connection();
  if (c == nullptr || !c->has_xtest()) return false;
  if (!down) return true;
  x11::ErrorTrap trap(c->display());
  bool ok = false;
  try {
    if (!typer_) {
      std::optional<KeyboardMap> map = KeyboardMap::read(*c);
      if (!map) return false;
      typer_ = std::make_unique<SpareKeyTyper>(*c, *keys_, std::move(*map), options_.settle);
    }
    ok = typer_->type(keysyms_for_text(text), std::move(stop));
  } catch (...) {
    // Whatever broke (memory, most likely), the borrowed codes go back now:
    // the typer's state can no longer be trusted for a later text.
    typer_.reset();
    ok = false;
  }
  ok = !trap.failed() && ok;
  drain_events();
  return ok;
}

bool X11InputSystem::release_button(EventSource&, MouseButton button) {
  std::lock_guard lock(mutex_);
  x11::Connection* c = connection();
  if (c == nullptr || !c->has_xtest()) return false;
  x11::ErrorTrap trap(c->display());
  XTestFakeButtonEvent(c->display(), x_button(button), False, CurrentTime);
  XSync(c->display(), False);
  const bool ok = !trap.failed();
  drain_events();
  return ok;
}

bool X11InputSystem::release_key(EventSource&, uint16_t virtual_key) {
  const KeyMapping* key = physical_key_for(virtual_key);
  if (key == nullptr) return false;
  std::lock_guard lock(mutex_);
  x11::Connection* c = connection();
  if (c == nullptr || !c->has_xtest()) return false;
  x11::ErrorTrap trap(c->display());
  std::optional<KeyNumber> code = physical_keycode(*c, *key);
  if (!code) return false;
  keys_->post(*c, *code, false);
  XSync(c->display(), False);
  const bool ok = !trap.failed();
  drain_events();
  return ok;
}

bool X11InputSystem::end_typing(std::stop_token interrupt) {
  std::lock_guard lock(mutex_);
  if (!typer_) return true;
  x11::ErrorTrap trap(connection_->display());
  typer_->restore(std::move(interrupt));
  // Once all is back, the next text starts from the keymap of its moment.
  if (typer_->restored()) typer_.reset();
  (void)trap.failed();
  drain_events();
  return typer_ == nullptr;
}

std::optional<bool> X11InputSystem::layout_has(std::span<const uint32_t> keysyms) {
  std::lock_guard lock(mutex_);
  x11::Connection* c = connection();
  if (c == nullptr) return std::nullopt;
  x11::ErrorTrap trap(c->display());
  std::optional<KeyboardMap> map = KeyboardMap::read(*c);
  drain_events();
  if (!map || trap.failed()) return std::nullopt;
  for (uint32_t sym : keysyms)
    if (!map->contains(sym)) return false;
  return true;
}

std::optional<std::vector<WindowInfo>> X11InputSystem::window_list() {
  std::lock_guard lock(mutex_);
  x11::Connection* c = connection();
  if (c == nullptr) return std::nullopt;
  auto windows = read_window_list(*c);
  drain_events();
  return windows;
}

}  // namespace palomir::input
