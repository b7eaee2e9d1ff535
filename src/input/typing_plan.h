#pragma once
// Planning how text is typed where a key event carries a key code and no
// string (X11): each symbol goes out on a key that already gives it, or on a
// spare (empty) key code remapped to it. Pure bookkeeping, no X calls, so
// that every text and every pool of spare codes can be tried without a
// display.
//
// Every keymap change makes every client fetch the keymap again, so a spare
// code keeps its symbol until typing is over (a repeated character needs no
// change) and a step changes at most kRemapsPerPause codes; the caller
// pauses before each step that changes any.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace palomir::input {

using KeySymbol = unsigned long;  // Xlib's KeySym
using KeyNumber = uint8_t;        // Xlib's KeyCode
inline constexpr KeySymbol kNoSymbol = 0;

inline constexpr std::size_t kRemapsPerPause = 1;

// The keysym that types one Unicode scalar value.
KeySymbol keysym_for_scalar(char32_t scalar);

// The keysyms of UTF-16 text; a lone surrogate types U+FFFD.
std::vector<KeySymbol> keysyms_for_text(std::u16string_view text);

// A key to press: its code, and whether Shift goes with it.
struct PlacedKey {
  KeyNumber code = 0;
  bool shifted = false;
  bool operator==(const PlacedKey&) const = default;
};

class TypingPlanner {
 public:
  // Where the unchanged keyboard has a symbol, if anywhere.
  using Keyboard = std::function<std::optional<PlacedKey>(KeySymbol)>;

  // `spares` are the codes that may be borrowed, in order of preference.
  TypingPlanner(Keyboard keyboard, std::vector<KeyNumber> spares);

  // One pause's worth of typing: first these codes get these symbols, then
  // these keys are pressed, one for each of the next symbols.
  struct Step {
    std::vector<std::pair<KeyNumber, KeySymbol>> remaps;
    std::vector<PlacedKey> presses;
  };

  // The next step for syms[at...]. It always covers at least syms[at], and
  // none when that symbol is on no key and there is no spare code at all.
  std::optional<Step> plan(const std::vector<KeySymbol>& syms, std::size_t at) const;

  // Bookkeeping as a step is carried out: a code now carries `sym`; a
  // borrowed code was pressed; a code has its own row back.
  void remapped(KeyNumber code, KeySymbol sym);
  void pressed(KeyNumber code);
  void given_back(KeyNumber code);

  // What the borrowed codes carry now.
  const std::map<KeyNumber, KeySymbol>& carried() const { return current_; }

 private:
  std::optional<KeyNumber> spare_for(const std::vector<KeyNumber>& taken) const;

  Keyboard keyboard_;
  std::vector<KeyNumber> spares_;
  std::map<KeyNumber, KeySymbol> current_;   // what our spare codes carry now
  std::map<KeySymbol, KeyNumber> carrying_;  // the same, by symbol
  std::map<KeyNumber, uint64_t> last_used_;
  uint64_t presses_ = 0;
};

}  // namespace palomir::input
