#pragma once
// Typing text on X11, where a key event carries a key code and no string:
// each character whose symbol is not on the keyboard goes out on a spare key
// code remapped to it for a moment.
#include <chrono>
#include <stop_token>
#include <string_view>
#include <vector>

#include "input/keymap_x11.h"

namespace palomir::input::x11_impl {

// The keysym that types one Unicode scalar value.
KeySymbol keysym_for_scalar(char32_t scalar);

// The keysyms of UTF-16 text; a lone surrogate types U+FFFD.
std::vector<KeySymbol> keysyms_for_text(std::u16string_view text);

// Presses and releases a key for each symbol, in order, with `map` as the
// keyboard was before. Symbols on no key borrow spare key codes, and the
// borrowed codes get their rows back before this returns, whatever happened.
// `settle` is how long other clients get to read a changed keymap before it
// changes again; the wait between batches ends early once `stop` is
// requested, and then no further key is pressed (not a failure). False when
// a symbol has no key and no spare code is left for it.
bool type_on_spare_keys(x11::Connection& connection, KeyboardMap map, const std::vector<KeySymbol>& syms,
                        std::chrono::milliseconds settle, std::stop_token stop);

}  // namespace palomir::input::x11_impl
