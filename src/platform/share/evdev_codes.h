#pragma once
// evdev button codes (linux/input-event-codes.h), as the Wayland routes post them.
#include <cstdint>

namespace palomir::platform {

inline constexpr uint32_t kButtonLeft = 0x110;
inline constexpr uint32_t kButtonRight = 0x111;
inline constexpr uint32_t kButtonMiddle = 0x112;

}  // namespace palomir::platform
