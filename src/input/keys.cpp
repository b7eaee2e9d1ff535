#include "input/keys.h"

namespace palomir::input {
namespace {

constexpr KeyMapping kKeys[] = {
    // Letters
    {"KeyA", 0, 30, "AC01"}, {"KeyS", 1, 31, "AC02"}, {"KeyD", 2, 32, "AC03"}, {"KeyF", 3, 33, "AC04"},
    {"KeyH", 4, 35, "AC06"}, {"KeyG", 5, 34, "AC05"}, {"KeyZ", 6, 44, "AB01"}, {"KeyX", 7, 45, "AB02"},
    {"KeyC", 8, 46, "AB03"}, {"KeyV", 9, 47, "AB04"}, {"KeyB", 11, 48, "AB05"}, {"KeyQ", 12, 16, "AD01"},
    {"KeyW", 13, 17, "AD02"}, {"KeyE", 14, 18, "AD03"}, {"KeyR", 15, 19, "AD04"}, {"KeyY", 16, 21, "AD06"},
    {"KeyT", 17, 20, "AD05"}, {"KeyO", 31, 24, "AD09"}, {"KeyU", 32, 22, "AD07"}, {"KeyI", 34, 23, "AD08"},
    {"KeyP", 35, 25, "AD10"}, {"KeyL", 37, 38, "AC09"}, {"KeyJ", 38, 36, "AC07"}, {"KeyK", 40, 37, "AC08"},
    {"KeyN", 45, 49, "AB06"}, {"KeyM", 46, 50, "AB07"},
    // Digits
    {"Digit1", 18, 2, "AE01"}, {"Digit2", 19, 3, "AE02"}, {"Digit3", 20, 4, "AE03"}, {"Digit4", 21, 5, "AE04"},
    {"Digit6", 22, 7, "AE06"}, {"Digit5", 23, 6, "AE05"}, {"Digit9", 25, 10, "AE09"}, {"Digit7", 26, 8, "AE07"},
    {"Digit8", 28, 9, "AE08"}, {"Digit0", 29, 11, "AE10"},
    // Punctuation
    {"Equal", 24, 13, "AE12"}, {"Minus", 27, 12, "AE11"}, {"BracketRight", 30, 27, "AD12"},
    {"BracketLeft", 33, 26, "AD11"}, {"Quote", 39, 40, "AC11"}, {"Semicolon", 41, 39, "AC10"},
    {"Backslash", 42, 43, "BKSL"}, {"Comma", 43, 51, "AB08"}, {"Slash", 44, 53, "AB10"},
    {"Period", 47, 52, "AB09"}, {"Backquote", 50, 41, "TLDE"},
    // Editing; the keypad's Enter deliberately posts Return.
    {"Enter", 36, 28, "RTRN"}, {"NumpadEnter", 36, 28, "RTRN"}, {"Tab", 48, 15, "TAB"},
    {"Space", 49, 57, "SPCE"}, {"Backspace", 51, 14, "BKSP"}, {"Escape", 53, 1, "ESC"},
    {"Delete", 117, 111, "DELE"},
    // Modifiers
    {"MetaRight", 54, 126, "RWIN"}, {"MetaLeft", 55, 125, "LWIN"}, {"ShiftLeft", 56, 42, "LFSH"},
    {"CapsLock", 57, 58, "CAPS"}, {"AltLeft", 58, 56, "LALT"}, {"ControlLeft", 59, 29, "LCTL"},
    {"ShiftRight", 60, 54, "RTSH"}, {"AltRight", 61, 100, "RALT"}, {"ControlRight", 62, 97, "RCTL"},
    // Function keys
    {"F5", 96, 63, "FK05"}, {"F6", 97, 64, "FK06"}, {"F7", 98, 65, "FK07"}, {"F3", 99, 61, "FK03"},
    {"F8", 100, 66, "FK08"}, {"F9", 101, 67, "FK09"}, {"F11", 103, 87, "FK11"}, {"F10", 109, 68, "FK10"},
    {"F12", 111, 88, "FK12"}, {"F4", 118, 62, "FK04"}, {"F2", 120, 60, "FK02"}, {"F1", 122, 59, "FK01"},
    // Navigation
    {"Home", 115, 102, "HOME"}, {"PageUp", 116, 104, "PGUP"}, {"End", 119, 107, "END"},
    {"PageDown", 121, 109, "PGDN"}, {"ArrowLeft", 123, 105, "LEFT"}, {"ArrowRight", 124, 106, "RGHT"},
    {"ArrowDown", 125, 108, "DOWN"}, {"ArrowUp", 126, 103, "UP"},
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

const KeyMapping* physical_key_for(uint16_t virtual_key) {
  for (const KeyMapping& k : kKeys) {
    if (k.virtual_key == virtual_key) return &k;
  }
  return nullptr;
}

}  // namespace palomir::input
