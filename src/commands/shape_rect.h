#pragma once
// A rectangle of window pixels (device pixels, origin at the window's
// top-left corner). Kept apart so the X11 side can use it without the rest
// of the shell.
#include <cstdint>

namespace palomir::commands {

struct ShapeRect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const ShapeRect&) const = default;
};

}  // namespace palomir::commands

