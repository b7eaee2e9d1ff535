#pragma once
// Text as the keysyms a Wayland route types: xkbcommon's keysym for each
// character (its legacy keysym where it has one, so that a layout's own keys
// match), surrogate pairs joined, CR LF one Return, line breaks and tabs as
// their keys.
#include <cstdint>
#include <string_view>
#include <vector>

namespace palomir::platform {

std::vector<uint32_t> keysyms_of(std::u16string_view text);

}  // namespace palomir::platform
