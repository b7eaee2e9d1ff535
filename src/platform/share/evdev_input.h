#pragma once
// What the Wayland routes post alike: evdev codes for buttons and modifier
// keys, the modifiers around a key event, and wheel steps.
#include <cstdint>
#include <set>
#include <vector>

#include "input/input_system.h"
#include "platform/share/evdev_codes.h"

namespace palomir::platform {

uint32_t evdev_button(input::MouseButton button);

// Wheel steps a route passes on, at most 100 either way.
int clamp_steps(int32_t steps);

// The modifier keys (evdev codes) to press before a key event with `flags`
// and to release after it, and the ones held now to lift around it, given
// the keys held now; the key itself is left alone when it is a modifier.
struct ModifierPlan {
  std::vector<uint32_t> press;    // pressed before, released after
  std::vector<uint32_t> release;  // released before, pressed again after
};
ModifierPlan plan_modifiers(input::EventFlags flags, const std::set<uint32_t>& held, uint32_t key);

}  // namespace palomir::platform
