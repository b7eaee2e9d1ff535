#include "platform/share/evdev_input.h"

#include <algorithm>
#include <span>

namespace palomir::platform {

namespace {
constexpr uint32_t kShift[] = {42, 54};
constexpr uint32_t kControl[] = {29, 97};
constexpr uint32_t kAlt[] = {56, 100};
constexpr uint32_t kSuper[] = {125, 126};
}  // namespace

uint32_t evdev_button(input::MouseButton button) {
  switch (button) {
    case input::MouseButton::kRight:
      return kButtonRight;
    case input::MouseButton::kCenter:
      return kButtonMiddle;
    case input::MouseButton::kLeft:
      break;
  }
  return kButtonLeft;
}

int clamp_steps(int32_t steps) { return static_cast<int>(std::clamp<int64_t>(steps, -100, 100)); }

ModifierPlan plan_modifiers(input::EventFlags flags, const std::set<uint32_t>& held, uint32_t key) {
  ModifierPlan plan;
  auto group = [&](std::span<const uint32_t> codes, input::EventFlags flag) {
    if (std::find(codes.begin(), codes.end(), key) != codes.end()) return;
    const bool wanted = (flags & flag) != 0;
    bool have = false;
    for (uint32_t c : codes) have = have || held.contains(c);
    if (wanted && !have) plan.press.push_back(codes[0]);
    if (!wanted && have)
      for (uint32_t c : codes)
        if (held.contains(c)) plan.release.push_back(c);
  };
  group(kShift, input::kFlagShift);
  group(kControl, input::kFlagControl);
  group(kAlt, input::kFlagAlternate);
  group(kSuper, input::kFlagCommand);
  return plan;
}

}  // namespace palomir::platform
