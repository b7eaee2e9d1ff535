#pragma once
// Physical key names of the web's KeyboardEvent.code mapped to the
// program's virtual key codes (the ANSI Mac keyboard's numbers).
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace palomir::input {

struct KeyMapping {
  std::string_view code;
  uint16_t virtual_key;
};

// The whole table, 83 entries.
std::span<const KeyMapping> key_table();

// Exact, case-sensitive lookup; none for every key the table leaves out.
std::optional<uint16_t> virtual_key_for(std::string_view code);

}  // namespace palomir::input
