#include "platform/x11/keymap_x11.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/x11/connection.h"

namespace palomir::input::x11_impl {
namespace {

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

struct XkbDescDeleter {
  void operator()(XkbDescPtr desc) const {
    if (desc != nullptr) XkbFreeKeyboard(desc, 0, True);
  }
};

std::string_view key_name(const char (&name)[XkbKeyNameLength]) {
  return std::string_view(name, strnlen(name, XkbKeyNameLength));
}

}  // namespace

std::optional<KeyboardMap> KeyboardMap::read(x11::Connection& connection) {
  Display* display = connection.display();
  KeyboardMap map;
  XDisplayKeycodes(display, &map.min_, &map.max_);
  const int count = map.max_ - map.min_ + 1;
  if (count <= 0) return std::nullopt;
  KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(map.min_), count, &map.per_);
  if (syms == nullptr) return std::nullopt;
  if (map.per_ > 0) map.syms_.assign(syms, syms + static_cast<std::size_t>(count) * map.per_);
  XFree(syms);
  if (map.per_ <= 0) return std::nullopt;
  return map;
}

KeySymbol KeyboardMap::at(int code, int index) const {
  if (code < min_ || code > max_ || index < 0 || index >= per_) return kNoSymbol;
  return syms_[static_cast<std::size_t>(code - min_) * per_ + index];
}

std::vector<KeySymbol> KeyboardMap::row(int code) const {
  std::vector<KeySymbol> r;
  for (int i = 0; i < per_; ++i) r.push_back(at(code, i));
  return r;
}

bool KeyboardMap::empty(int code) const {
  for (int i = 0; i < per_; ++i) {
    if (at(code, i) != kNoSymbol) return false;
  }
  return true;
}

std::optional<KeyboardMap::Found> KeyboardMap::find(KeySymbol sym) const {
  for (int index : {0, 1}) {
    for (int code = min_; code <= max_; ++code) {
      if (at(code, index) == sym) return Found{static_cast<KeyNumber>(code), index == 1};
    }
  }
  return std::nullopt;
}

bool KeyboardMap::contains(KeySymbol sym) const {
  return sym != kNoSymbol && std::find(syms_.begin(), syms_.end(), sym) != syms_.end();
}

KeysDown KeysDown::read(x11::Connection& connection) {
  KeysDown keys;
  char raw[32] = {};
  XQueryKeymap(connection.display(), raw);
  std::memcpy(keys.bits_, raw, sizeof raw);
  return keys;
}

bool KeysDown::operator()(int code) const {
  return code >= 0 && code < 256 && ((bits_[code / 8] >> (code % 8)) & 1) != 0;
}

EventFlags modifier_kind_of(KeySymbol sym) {
  if (sym == NoSymbol) return 0;
  for (const ModifierKind& kind : kModifierKinds) {
    for (KeySym member : kind.members) {
      if (member == sym) return kind.flag;
    }
  }
  return 0;
}

void PressedKeys::post(x11::Connection& connection, KeyNumber code, bool down) {
  XTestFakeKeyEvent(connection.display(), code, down ? True : False, CurrentTime);
  std::erase(order_, code);
  if (down) order_.push_back(code);
}

bool PressedKeys::held(int code) const { return std::find(order_.begin(), order_.end(), code) != order_.end(); }

ModifierScope::ModifierScope(x11::Connection& connection, PressedKeys& keys, const KeyboardMap& map,
                             EventFlags flags, EventFlags leave)
    : connection_(connection), keys_(keys) {
  const KeysDown held_now = KeysDown::read(connection);
  for (const ModifierKind& kind : kModifierKinds) {
    if ((leave & kind.flag) != 0) continue;
    std::vector<KeyNumber> held;
    for (int code = map.min(); code <= map.max(); ++code) {
      if (held_now(code) && modifier_kind_of(map.at(code, 0)) == kind.flag) held.push_back(static_cast<KeyNumber>(code));
    }
    const bool wanted = (flags & kind.flag) != 0;
    if (wanted && held.empty()) {
      if (auto found = map.find(kind.press); found && !found->shifted) {
        keys_.post(connection, found->code, true);
        undo_.push_back({found->code, false});
      }
    } else if (!wanted) {
      for (KeyNumber code : held) {
        if (!keys_.held(code)) continue;  // the customer's: see PressedKeys
        keys_.post(connection, code, false);
        undo_.push_back({code, true});
      }
    }
  }
}

ModifierScope::~ModifierScope() {
  for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) keys_.post(connection_, it->code, it->down);
}

std::optional<KeyNumber> physical_keycode(x11::Connection& connection, const KeyMapping& key) {
  Display* display = connection.display();
  int min = 0, max = 0;
  XDisplayKeycodes(display, &min, &max);
  const int evdev_code = key.evdev + 8;
  const bool in_range = evdev_code >= min && evdev_code <= max;

  std::unique_ptr<XkbDescRec, XkbDescDeleter> desc(XkbGetMap(display, 0, XkbUseCoreKbd));
  if (!desc || XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, desc.get()) != Success ||
      desc->names == nullptr || desc->names->keys == nullptr) {
    if (in_range) return static_cast<KeyNumber>(evdev_code);
    return std::nullopt;
  }
  const XkbNamesRec& names = *desc->names;
  // An alias names the real key it stands for.
  std::string_view wanted = key.xkb_name;
  for (int i = 0; names.key_aliases != nullptr && i < names.num_key_aliases; ++i) {
    if (key_name(names.key_aliases[i].alias) == wanted) {
      wanted = key_name(names.key_aliases[i].real);
      break;
    }
  }
  for (int code = desc->min_key_code; code <= desc->max_key_code; ++code) {
    if (key_name(names.keys[code].name) == wanted) return static_cast<KeyNumber>(code);
  }
  if (in_range && evdev_code >= desc->min_key_code && evdev_code <= desc->max_key_code &&
      key_name(names.keys[evdev_code].name).empty()) {
    return static_cast<KeyNumber>(evdev_code);
  }
  return std::nullopt;
}

}  // namespace palomir::input::x11_impl
