#pragma once
// Scriptable display list for tests.
#include <algorithm>
#include <vector>

#include "capture/display_service.h"

namespace palomir::capture {

class FakeDisplays : public DisplayService {
 public:
  struct Display {
    DisplayId id;
    DisplayBounds bounds;
    bool builtin = false;
  };
  std::vector<Display> displays;
  DisplayId main = 0;
  int32_t error_code = 0;        // returned by every list call when non-zero
  int count_calls = 0;
  // Displays removed between the count call and the fill call.
  uint32_t vanish_on_second_call = 0;

  int32_t active_display_list(uint32_t capacity, DisplayId* out, uint32_t* count) override {
    ++count_calls;
    if (error_code != 0) return error_code;
    uint32_t n = static_cast<uint32_t>(displays.size());
    if (out != nullptr && vanish_on_second_call > 0) n -= std::min(n, vanish_on_second_call);
    if (out == nullptr) {
      *count = n;
      return 0;
    }
    *count = std::min(n, capacity);
    for (uint32_t i = 0; i < *count; ++i) out[i] = displays[i].id;
    return 0;
  }
  DisplayId main_display() override { return main; }
  DisplayBounds bounds(DisplayId id) override {
    for (auto& d : displays)
      if (d.id == id) return d.bounds;
    return {};
  }
  bool is_builtin(DisplayId id) override {
    for (auto& d : displays)
      if (d.id == id) return d.builtin;
    return false;
  }
};

}  // namespace palomir::capture
