#pragma once
// Physical key names of the web's KeyboardEvent.code mapped to the
// program's virtual key codes (the ANSI Mac keyboard's numbers), and each of
// those keys' place on a PC keyboard: its Linux input event code and its
// name in XKB's evdev key codes.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace palomir::input {

struct KeyMapping {
  std::string_view code;
  uint16_t virtual_key;
  // The same physical key on a PC keyboard: under the evdev rules its X key
  // code is evdev + 8, and XKB names it `xkb_name` ("AC01" for the A key).
  uint16_t evdev;
  std::string_view xkb_name;
};

// The whole table, 83 entries.
std::span<const KeyMapping> key_table();

// Exact, case-sensitive lookup; none for every key the table leaves out.
std::optional<uint16_t> virtual_key_for(std::string_view code);

// The physical key behind one of the program's virtual keys (the first row
// that posts it); null for a number no row posts.
const KeyMapping* physical_key_for(uint16_t virtual_key);

}  // namespace palomir::input
