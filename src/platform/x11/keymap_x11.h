#pragma once
// The keyboard as the X11 input backend sees it: the server's core keymap,
// the four flag modifiers realised by holding modifier keys down, and the
// key code of a physical key. Xlib stays out of this header: its macros
// (None, Bool, Status) break Qt headers included after it.
#include <cstdint>
#include <optional>
#include <vector>

#include "input/input_system.h"
#include "input/keys.h"
#include "input/typing_plan.h"

namespace palomir::x11 {
class Connection;
}

namespace palomir::input::x11_impl {

using input::KeyNumber;
using input::KeySymbol;
using input::kNoSymbol;

// The server's core keyboard mapping, read fresh for each operation: Xlib's
// own cache may lag behind changes made by anyone, ourselves included.
class KeyboardMap {
 public:
  static std::optional<KeyboardMap> read(x11::Connection& connection);

  int min() const { return min_; }
  int max() const { return max_; }
  KeySymbol at(int code, int index) const;
  std::vector<KeySymbol> row(int code) const;
  bool empty(int code) const;

  struct Found {
    KeyNumber code;
    bool shifted;
  };
  // A key that gives `sym` on its first level, else one on its shifted level.
  std::optional<Found> find(KeySymbol sym) const;
  // Whether any key gives `sym` on any level.
  bool contains(KeySymbol sym) const;

 private:
  int min_ = 0;
  int max_ = 0;
  int per_ = 0;
  std::vector<KeySymbol> syms_;
};

// Which keys are down on the server right now.
class KeysDown {
 public:
  static KeysDown read(x11::Connection& connection);
  bool operator()(int code) const;

 private:
  unsigned char bits_[32] = {};
};

// The flag whose modifier `sym` is (Shift_R counts as Shift), or 0.
EventFlags modifier_kind_of(KeySymbol sym);

// The keys our XTest posts hold down, in the order they went down. A key the
// customer holds on their own keyboard is not ours: an XTest release does
// lift it for the desktop, but the press that puts it back is then held by
// the XTest keyboard and stays held after the customer lets go. So only
// these keys are ever lifted, and these are the ones to let go of when
// input ends.
class PressedKeys {
 public:
  // Posts the press or release and keeps the count.
  void post(x11::Connection& connection, KeyNumber code, bool down);
  bool held(int code) const;
  const std::vector<KeyNumber>& in_order() const { return order_; }
  void clear() { order_.clear(); }

 private:
  std::vector<KeyNumber> order_;
};

// X events carry no flags: the server's modifier state is whatever modifier
// keys are down. For one key event this brings the four flag modifiers to
// `flags` and puts them back afterwards: a missing one is pressed unless some
// device already holds it, and an extra one is lifted if we hold it. One the
// customer holds on their own keyboard stays (see PressedKeys). Kinds in
// `leave` are not touched: the key being posted is itself that modifier.
class ModifierScope {
 public:
  ModifierScope(x11::Connection& connection, PressedKeys& keys, const KeyboardMap& map, EventFlags flags,
                EventFlags leave);
  ~ModifierScope();
  ModifierScope(const ModifierScope&) = delete;
  ModifierScope& operator=(const ModifierScope&) = delete;

 private:
  struct Undo {
    KeyNumber code;
    bool down;
  };
  x11::Connection& connection_;
  PressedKeys& keys_;
  std::vector<Undo> undo_;
};

// The server's key code of a physical key. Where the server offers XKB key
// names, the key named `key.xkb_name` (or an alias of it); a key the names
// do not mention falls back to evdev + 8 only when that code is unnamed.
// Without XKB, evdev + 8, the code under the evdev rules. None when the code
// lies outside the server's range or belongs to another key.
std::optional<KeyNumber> physical_keycode(x11::Connection& connection, const KeyMapping& key);

}  // namespace palomir::input::x11_impl
