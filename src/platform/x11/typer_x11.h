#pragma once
// Typing text on X11, where a key event carries a key code and no string:
// each character whose symbol is on no key goes out on a spare (empty) key
// code remapped to it.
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
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "platform/x11/keymap_x11.h"

namespace palomir::input::x11_impl {

inline constexpr std::size_t kRemapsPerPause = 1;

// The keysym that types one Unicode scalar value.
KeySymbol keysym_for_scalar(char32_t scalar);

// The keysyms of UTF-16 text; a lone surrogate types U+FFFD.
std::vector<KeySymbol> keysyms_for_text(std::u16string_view text);

class SpareKeyTyper {
 public:
  // `map` is the keyboard as it is before any change of ours. `settle` is
  // how long other clients get to read a changed keymap: Xlib clients fetch
  // it lazily and lose a change notice that arrives while they fetch an
  // earlier one, so changes and key presses must not interleave.
  SpareKeyTyper(x11::Connection& connection, KeyboardMap map, std::chrono::milliseconds settle);
  // Restores.
  ~SpareKeyTyper();
  SpareKeyTyper(const SpareKeyTyper&) = delete;
  SpareKeyTyper& operator=(const SpareKeyTyper&) = delete;

  // Presses and releases a key for each symbol, in order. Once `stop` is
  // requested no further key is pressed and the pause before a change ends
  // early (not a failure). False when a symbol has no key and no spare code
  // is left for it.
  bool type(const std::vector<KeySymbol>& syms, std::stop_token stop);

  // Gives the borrowed codes their rows back, a few at a time with pauses,
  // after a pause that lets clients read the keys already pressed. Stops
  // between two codes once `interrupt` is requested; the codes not yet
  // given back stay borrowed, with their symbols.
  void restore(std::stop_token interrupt = {});
  bool restored() const { return originals_.empty(); }

 private:
  std::optional<KeyNumber> spare_for(const std::map<KeyNumber, bool>& taken) const;
  void remap(const std::map<KeySymbol, KeyNumber>& batch, std::stop_token stop);
  void press_release(KeyNumber code, EventFlags flags);
  void pause(std::stop_token stop);

  x11::Connection& connection_;
  KeyboardMap map_;
  std::chrono::milliseconds settle_;
  std::vector<KeyNumber> spares_;
  std::map<KeyNumber, std::vector<KeySymbol>> originals_;
  std::map<KeyNumber, KeySymbol> current_;   // what our spare codes carry now
  std::map<KeySymbol, KeyNumber> carrying_;  // the same, by symbol
  std::map<KeyNumber, uint64_t> last_used_;
  uint64_t presses_ = 0;
};

}  // namespace palomir::input::x11_impl
