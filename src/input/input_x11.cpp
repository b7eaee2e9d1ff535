#include "input/input_x11.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <thread>
#include <vector>

#include "x11/connection.h"

namespace palomir::input {
namespace {

struct XSource : EventSource {};

template <class T>
struct XFreeDeleter {
  void operator()(T* p) const {
    if (p != nullptr) XFree(p);
  }
};
template <class T>
using XPtr = std::unique_ptr<T, XFreeDeleter<T>>;

struct VirtualKeySym {
  uint16_t virtual_key;
  KeySym keysym;
};

constexpr VirtualKeySym kVirtualKeySyms[] = {
    {0, XK_a},           {1, XK_s},          {2, XK_d},          {3, XK_f},           {4, XK_h},
    {5, XK_g},           {6, XK_z},          {7, XK_x},          {8, XK_c},           {9, XK_v},
    {11, XK_b},          {12, XK_q},         {13, XK_w},         {14, XK_e},          {15, XK_r},
    {16, XK_y},          {17, XK_t},         {18, XK_1},         {19, XK_2},          {20, XK_3},
    {21, XK_4},          {22, XK_6},         {23, XK_5},         {24, XK_equal},      {25, XK_9},
    {26, XK_7},          {27, XK_minus},     {28, XK_8},         {29, XK_0},          {30, XK_bracketright},
    {31, XK_o},          {32, XK_u},         {33, XK_bracketleft}, {34, XK_i},        {35, XK_p},
    {36, XK_Return},     {37, XK_l},         {38, XK_j},         {39, XK_apostrophe}, {40, XK_k},
    {41, XK_semicolon},  {42, XK_backslash}, {43, XK_comma},     {44, XK_slash},      {45, XK_n},
    {46, XK_m},          {47, XK_period},    {48, XK_Tab},       {49, XK_space},      {50, XK_grave},
    {51, XK_BackSpace},  {53, XK_Escape},    {54, XK_Super_R},   {55, XK_Super_L},    {56, XK_Shift_L},
    {57, XK_Caps_Lock},  {58, XK_Alt_L},     {59, XK_Control_L}, {60, XK_Shift_R},    {61, XK_Alt_R},
    {62, XK_Control_R},  {96, XK_F5},        {97, XK_F6},        {98, XK_F7},         {99, XK_F3},
    {100, XK_F8},        {101, XK_F9},       {103, XK_F11},      {109, XK_F10},       {111, XK_F12},
    {115, XK_Home},      {116, XK_Prior},    {117, XK_Delete},   {118, XK_F4},        {119, XK_End},
    {120, XK_F2},        {121, XK_Next},     {122, XK_F1},       {123, XK_Left},      {124, XK_Right},
    {125, XK_Down},      {126, XK_Up},
};

// The four flag modifiers: the keysyms that count as holding one, and the
// one pressed when a flag asks for it.
struct ModifierKind {
  EventFlags flag;
  KeySym press;
  KeySym members[4];
};
constexpr ModifierKind kModifierKinds[] = {
    {kFlagShift, XK_Shift_L, {XK_Shift_L, XK_Shift_R, NoSymbol, NoSymbol}},
    {kFlagControl, XK_Control_L, {XK_Control_L, XK_Control_R, NoSymbol, NoSymbol}},
    {kFlagAlternate, XK_Alt_L, {XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R}},
    {kFlagCommand, XK_Super_L, {XK_Super_L, XK_Super_R, NoSymbol, NoSymbol}},
};

EventFlags modifier_kind_of(KeySym sym) {
  if (sym == NoSymbol) return 0;
  for (const ModifierKind& kind : kModifierKinds) {
    for (KeySym member : kind.members) {
      if (member == sym) return kind.flag;
    }
  }
  return 0;
}

// The server's core keyboard mapping, read fresh for each operation: Xlib's
// own cache may lag behind changes made by anyone, ourselves included.
class KeyboardMap {
 public:
  static std::optional<KeyboardMap> read(Display* display) {
    KeyboardMap map;
    XDisplayKeycodes(display, &map.min_, &map.max_);
    int count = map.max_ - map.min_ + 1;
    if (count <= 0) return std::nullopt;
    XPtr<KeySym> syms(XGetKeyboardMapping(display, static_cast<KeyCode>(map.min_), count, &map.per_));
    if (!syms || map.per_ <= 0) return std::nullopt;
    map.syms_.assign(syms.get(), syms.get() + static_cast<std::size_t>(count) * map.per_);
    return map;
  }

  int min() const { return min_; }
  int max() const { return max_; }
  int per() const { return per_; }
  KeySym at(int code, int index) const {
    if (code < min_ || code > max_ || index < 0 || index >= per_) return NoSymbol;
    return syms_[static_cast<std::size_t>(code - min_) * per_ + index];
  }
  std::vector<KeySym> row(int code) const {
    std::vector<KeySym> r;
    for (int i = 0; i < per_; ++i) r.push_back(at(code, i));
    return r;
  }
  bool empty(int code) const {
    for (int i = 0; i < per_; ++i) {
      if (at(code, i) != NoSymbol) return false;
    }
    return true;
  }

  struct Found {
    KeyCode code;
    bool shifted;
  };
  // A key that gives `sym` on its first level, else one on its shifted level.
  std::optional<Found> find(KeySym sym) const {
    for (int index : {0, 1}) {
      for (int code = min_; code <= max_; ++code) {
        if (at(code, index) == sym) return Found{static_cast<KeyCode>(code), index == 1};
      }
    }
    return std::nullopt;
  }

 private:
  int min_ = 0;
  int max_ = 0;
  int per_ = 0;
  std::vector<KeySym> syms_;
};

bool key_held(const char (&keys)[32], int code) {
  return code >= 0 && code < 256 && (static_cast<unsigned char>(keys[code / 8]) >> (code % 8)) & 1;
}

void fake_key(Display* display, KeyCode code, bool down) {
  XTestFakeKeyEvent(display, code, down ? True : False, CurrentTime);
}

// X events carry no flags: the server's modifier state is whatever modifier
// keys are down. For one key event this brings the four flag modifiers to
// exactly `flags` (pressing missing ones, lifting extra ones) and puts them
// back afterwards. Kinds in `leave` are not touched: the key being posted is
// itself that modifier.
class ModifierScope {
 public:
  ModifierScope(Display* display, const KeyboardMap& map, EventFlags flags, EventFlags leave) : display_(display) {
    char keys[32] = {};
    XQueryKeymap(display, keys);
    for (const ModifierKind& kind : kModifierKinds) {
      if ((leave & kind.flag) != 0) continue;
      std::vector<KeyCode> held;
      for (int code = map.min(); code <= map.max(); ++code) {
        if (key_held(keys, code) && modifier_kind_of(map.at(code, 0)) == kind.flag) {
          held.push_back(static_cast<KeyCode>(code));
        }
      }
      const bool wanted = (flags & kind.flag) != 0;
      if (wanted && held.empty()) {
        if (auto found = map.find(kind.press); found && !found->shifted) {
          fake_key(display, found->code, true);
          undo_.push_back({found->code, false});
        }
      } else if (!wanted) {
        for (KeyCode code : held) {
          fake_key(display, code, false);
          undo_.push_back({code, true});
        }
      }
    }
  }
  ~ModifierScope() {
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) fake_key(display_, it->code, it->down);
  }
  ModifierScope(const ModifierScope&) = delete;
  ModifierScope& operator=(const ModifierScope&) = delete;

 private:
  struct Undo {
    KeyCode code;
    bool down;
  };
  Display* display_;
  std::vector<Undo> undo_;
};

std::u32string utf16_scalars(std::u16string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      out.push_back(0x10000 + ((char32_t{u} - 0xD800) << 10) + (char32_t{text[i + 1]} - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out.push_back(U'\uFFFD');
    } else {
      out.push_back(u);
    }
  }
  return out;
}

// Types text on spare keycodes: each character whose symbol is not on the
// keyboard goes out on an unused keycode remapped to it, and the original
// rows are written back at the end.
//
// Xlib clients read keymap changes lazily and lose a change notice that
// arrives while they are fetching an earlier one, so changes and key presses
// must not interleave: the text goes out in batches, each remapping all the
// spare codes it needs at once before any of its keys is pressed, with a
// pause before the keymap changes again.
class SpareKeyTyper {
 public:
  SpareKeyTyper(Display* display, KeyboardMap map, std::chrono::milliseconds settle)
      : display_(display), map_(std::move(map)), settle_(settle) {
    char keys[32] = {};
    XQueryKeymap(display, keys);
    // From the top down: low codes are where real keys live.
    for (int code = map_.max(); code >= map_.min(); --code) {
      if (map_.empty(code) && !key_held(keys, code)) spares_.push_back(static_cast<KeyCode>(code));
    }
  }
  ~SpareKeyTyper() { restore(); }
  SpareKeyTyper(const SpareKeyTyper&) = delete;
  SpareKeyTyper& operator=(const SpareKeyTyper&) = delete;

  // False when a symbol has no key and no spare keycode is left for it.
  bool type(const std::vector<KeySym>& syms) {
    std::size_t at = 0;
    while (at < syms.size()) {
      // Plan the longest run whose new symbols fit on the spare codes.
      std::map<KeySym, KeyCode> batch;
      std::vector<KeyCode> free_codes = spares_;
      std::size_t end = at;
      for (; end < syms.size(); ++end) {
        const KeySym sym = syms[end];
        if (map_.find(sym) || batch.contains(sym)) continue;
        if (batch.size() == spares_.size()) break;
        batch[sym] = take_code(sym, free_codes);
      }
      if (end == at) return false;
      remap(batch);
      for (std::size_t i = at; i < end; ++i) {
        if (auto found = map_.find(syms[i])) {
          press_release(found->code, found->shifted ? kFlagShift : 0);
        } else {
          press_release(batch.at(syms[i]), 0);
        }
      }
      at = end;
    }
    return true;
  }

  void restore() {
    if (originals_.empty()) return;
    settle();
    for (auto& [code, row] : originals_) {
      XChangeKeyboardMapping(display_, code, static_cast<int>(row.size()), row.data(), 1);
    }
    XSync(display_, False);
    originals_.clear();
    current_.clear();
  }

 private:
  // A free spare code for `sym`, preferring one that already carries it.
  KeyCode take_code(KeySym sym, std::vector<KeyCode>& free_codes) {
    auto pick = std::find_if(free_codes.begin(), free_codes.end(), [&](KeyCode code) {
      auto it = current_.find(code);
      return it != current_.end() && it->second == sym;
    });
    if (pick == free_codes.end()) {
      pick = std::find_if(free_codes.begin(), free_codes.end(), [&](KeyCode code) { return !current_.contains(code); });
    }
    if (pick == free_codes.end()) pick = free_codes.begin();
    const KeyCode code = *pick;
    free_codes.erase(pick);
    return code;
  }

  void remap(const std::map<KeySym, KeyCode>& batch) {
    bool changing = false;
    for (const auto& [sym, code] : batch) {
      auto it = current_.find(code);
      if (it == current_.end() || it->second != sym) changing = true;
    }
    if (!changing) return;
    // Clients may still be reading the previous batch's symbols.
    if (!current_.empty()) settle();
    for (const auto& [sym, code] : batch) {
      auto it = current_.find(code);
      if (it != current_.end() && it->second == sym) continue;
      if (!originals_.contains(code)) originals_[code] = map_.row(code);
      KeySym row[2] = {sym, sym};
      XChangeKeyboardMapping(display_, code, 2, row, 1);
      current_[code] = sym;
    }
    XSync(display_, False);
  }

  void press_release(KeyCode code, EventFlags flags) {
    {
      ModifierScope modifiers(display_, map_, flags, 0);
      fake_key(display_, code, true);
      fake_key(display_, code, false);
    }
    XSync(display_, False);
  }

  void settle() {
    XSync(display_, False);
    std::this_thread::sleep_for(settle_);
  }

  Display* display_;
  KeyboardMap map_;  // as it was before any change of ours
  std::chrono::milliseconds settle_;
  std::vector<KeyCode> spares_;
  std::map<KeyCode, std::vector<KeySym>> originals_;
  std::map<KeyCode, KeySym> current_;  // what our spare codes carry now
};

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

X11InputSystem::~X11InputSystem() = default;

x11::Connection* X11InputSystem::connection() {
  if (!connection_) connection_ = x11::Connection::open(display_name_ ? display_name_->c_str() : nullptr);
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

bool X11InputSystem::post_mouse(EventSource&, MouseEventType type, MouseButton button, double x, double y) {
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
  const KeySym sym = keysym_for_virtual_key(virtual_key);
  if (sym == NoSymbol) return false;
  std::lock_guard lock(mutex_);
  x11::Connection* c = connection();
  if (c == nullptr || !c->has_xtest()) return false;
  Display* display = c->display();
  x11::ErrorTrap trap(display);
  std::optional<KeyboardMap> map = KeyboardMap::read(display);
  if (!map) return false;
  // The physical key that carries the symbol, on whichever level (digits sit
  // on the shifted level of some layouts); the event's own flags decide the
  // level. A key held across events cannot live on a borrowed keycode, so a
  // symbol missing from the keyboard cannot be posted.
  auto found = map->find(sym);
  if (!found) return false;
  {
    ModifierScope modifiers(display, *map, flags, modifier_kind_of(sym));
    fake_key(display, found->code, down);
  }
  const bool ok = !trap.failed();
  drain_events();
  return ok;
}

bool X11InputSystem::post_unicode(EventSource&, uint16_t, bool down, std::u16string_view text) {
  std::lock_guard lock(mutex_);
  x11::Connection* c = connection();
  if (c == nullptr || !c->has_xtest()) return false;
  if (!down) return true;
  Display* display = c->display();
  x11::ErrorTrap trap(display);
  std::optional<KeyboardMap> map = KeyboardMap::read(display);
  if (!map) return false;
  bool ok = true;
  {
    std::vector<KeySym> syms;
    for (char32_t scalar : utf16_scalars(text)) syms.push_back(keysym_for_scalar(scalar));
    SpareKeyTyper typer(display, std::move(*map), options_.settle);
    ok = typer.type(syms);
  }  // the keymap is restored here, failure or not
  ok = !trap.failed() && ok;
  drain_events();
  return ok;
}

std::optional<std::vector<WindowInfo>> X11InputSystem::window_list() {
  std::lock_guard lock(mutex_);
  x11::Connection* c = connection();
  if (c == nullptr) return std::nullopt;
  Display* display = c->display();
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  const Atom type_atom = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
  const Atom desktop_atom = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
  int shape_event = 0, shape_error = 0;
  const bool has_shape = XShapeQueryExtension(display, &shape_event, &shape_error) == True;
  x11::ErrorTrap trap(display);  // windows may vanish while we look

  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, c->root(), &root, &parent, &children, &count) == 0) return std::nullopt;
  XPtr<Window> owned(children);

  // One origin for the whole list (to_global would ask RandR per window).
  const x11::Point origin = c->main_origin();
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
    if (XTranslateCoordinates(display, window, c->root(), 0, 0, &root_x, &root_y, &child)) {
      info.bounds = WindowBounds{double(root_x) - origin.x, double(root_y) - origin.y, double(attributes.width),
                                 double(attributes.height)};
    }
    windows.push_back(info);
  }
  drain_events();
  return windows;
}

unsigned long X11InputSystem::keysym_for_virtual_key(uint16_t virtual_key) {
  for (const VirtualKeySym& k : kVirtualKeySyms) {
    if (k.virtual_key == virtual_key) return k.keysym;
  }
  return NoSymbol;
}

unsigned long X11InputSystem::keysym_for_scalar(char32_t scalar) {
  switch (scalar) {
    case U'\n':
    case U'\r':
      return XK_Return;
    case U'\t':
      return XK_Tab;
    case U'\b':
      return XK_BackSpace;
    case 0x1B:
      return XK_Escape;
    case 0x7F:
      return XK_Delete;
    default:
      break;
  }
  // Latin-1 keysyms are the code points themselves; everything else has a
  // Unicode keysym.
  if ((scalar >= 0x20 && scalar <= 0x7E) || (scalar >= 0xA0 && scalar <= 0xFF)) return scalar;
  return 0x01000000ul + scalar;
}

}  // namespace palomir::input
