#pragma once
// Typing text on X11, where a key event carries a key code and no string:
// each character whose symbol is on no key goes out on a spare (empty) key
// code remapped to it; TypingPlanner decides which code and when.
//
// Every keymap change makes every X client on the desktop fetch the keymap
// again, our own Qt main thread included (a few round trips to the server
// each time, two notices per change), so changes are few and spread out: a
// spare code keeps its symbol until the typing is over (a repeated
// character needs no change), at most kRemapsPerPause codes change at once,
// and a pause follows every change. One change per pause keeps each burst
// of keymap fetches in the agent's main thread as short as it can be; a
// text of all-new characters then types at about 20 characters a second.
#include <chrono>
#include <map>
#include <stop_token>
#include <vector>

#include "input/typing_plan.h"
#include "platform/x11/keymap_x11.h"

namespace palomir::input::x11_impl {

using input::keysym_for_scalar;
using input::keysyms_for_text;

class SpareKeyTyper {
 public:
  // `map` is the keyboard as it is before any change of ours. `settle` is
  // how long other clients get to read a changed keymap: Xlib clients fetch
  // it lazily and lose a change notice that arrives while they fetch an
  // earlier one, so changes and key presses must not interleave.
  SpareKeyTyper(x11::Connection& connection, PressedKeys& keys, KeyboardMap map, std::chrono::milliseconds settle);
  // Restores.
  ~SpareKeyTyper();
  SpareKeyTyper(const SpareKeyTyper&) = delete;
  SpareKeyTyper& operator=(const SpareKeyTyper&) = delete;

  // Presses and releases a key for each symbol, in order. Once `stop` is
  // requested no further key is pressed and the pause before a change ends
  // early (not a failure). False when a symbol has no key and there is no
  // spare code at all.
  bool type(const std::vector<KeySymbol>& syms, std::stop_token stop);

  // Gives the borrowed codes their rows back, a few at a time with pauses,
  // after a pause that lets clients read the keys already pressed. Stops
  // between two codes once `interrupt` is requested; the codes not yet
  // given back stay borrowed, with their symbols.
  void restore(std::stop_token interrupt = {});
  bool restored() const { return originals_.empty(); }

 private:
  bool remap(const std::vector<std::pair<KeyNumber, KeySymbol>>& remaps, std::stop_token stop);
  void press_release(PlacedKey key);
  void pause(std::stop_token stop);

  x11::Connection& connection_;
  PressedKeys& keys_;
  KeyboardMap map_;
  std::chrono::milliseconds settle_;
  TypingPlanner planner_;
  std::map<KeyNumber, std::vector<KeySymbol>> originals_;
};

}  // namespace palomir::input::x11_impl
