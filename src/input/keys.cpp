#include "input/keys.h"

namespace palomir::input {
namespace {

constexpr KeyMapping kKeys[] = {
    // Letters
    {"KeyA", 0}, {"KeyS", 1}, {"KeyD", 2}, {"KeyF", 3}, {"KeyH", 4}, {"KeyG", 5}, {"KeyZ", 6},
    {"KeyX", 7}, {"KeyC", 8}, {"KeyV", 9}, {"KeyB", 11}, {"KeyQ", 12}, {"KeyW", 13}, {"KeyE", 14},
    {"KeyR", 15}, {"KeyY", 16}, {"KeyT", 17}, {"KeyO", 31}, {"KeyU", 32}, {"KeyI", 34}, {"KeyP", 35},
    {"KeyL", 37}, {"KeyJ", 38}, {"KeyK", 40}, {"KeyN", 45}, {"KeyM", 46},
    // Digits
    {"Digit1", 18}, {"Digit2", 19}, {"Digit3", 20}, {"Digit4", 21}, {"Digit6", 22}, {"Digit5", 23},
    {"Digit9", 25}, {"Digit7", 26}, {"Digit8", 28}, {"Digit0", 29},
    // Punctuation
    {"Equal", 24}, {"Minus", 27}, {"BracketRight", 30}, {"BracketLeft", 33}, {"Quote", 39},
    {"Semicolon", 41}, {"Backslash", 42}, {"Comma", 43}, {"Slash", 44}, {"Period", 47}, {"Backquote", 50},
    // Editing; the keypad's Enter deliberately posts Return.
    {"Enter", 36}, {"NumpadEnter", 36}, {"Tab", 48}, {"Space", 49}, {"Backspace", 51}, {"Escape", 53},
    {"Delete", 117},
    // Modifiers
    {"MetaRight", 54}, {"MetaLeft", 55}, {"ShiftLeft", 56}, {"CapsLock", 57}, {"AltLeft", 58},
    {"ControlLeft", 59}, {"ShiftRight", 60}, {"AltRight", 61}, {"ControlRight", 62},
    // Function keys
    {"F5", 96}, {"F6", 97}, {"F7", 98}, {"F3", 99}, {"F8", 100}, {"F9", 101}, {"F11", 103}, {"F10", 109},
    {"F12", 111}, {"F4", 118}, {"F2", 120}, {"F1", 122},
    // Navigation
    {"Home", 115}, {"PageUp", 116}, {"End", 119}, {"PageDown", 121}, {"ArrowLeft", 123},
    {"ArrowRight", 124}, {"ArrowDown", 125}, {"ArrowUp", 126},
};

static_assert(std::size(kKeys) == 83);

}  // namespace

std::span<const KeyMapping> key_table() { return kKeys; }

std::optional<uint16_t> virtual_key_for(std::string_view code) {
  for (const KeyMapping& k : kKeys) {
    if (k.code == code) return k.virtual_key;
  }
  return std::nullopt;
}

}  // namespace palomir::input
