#pragma once
// What monitor enumeration needs from the operating system's display list.
#include <cstdint>

namespace palomir::capture {

using DisplayId = uint32_t;

// Rectangles in global display points (origin at the main display's
// top-left, y downwards): as the system reports them, and in whole points.
struct DisplayBounds {
  double x = 0, y = 0, width = 0, height = 0;
};
struct ScreenRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const ScreenRect&) const = default;
};

class DisplayService {
 public:
  virtual ~DisplayService() = default;
  // Fills up to `capacity` identifiers in the system's order and stores the
  // number of active displays in `count` (capacity 0 with no buffer asks
  // only for the count). 0 on success, otherwise the system's error code.
  virtual int32_t active_display_list(uint32_t capacity, DisplayId* displays, uint32_t* count) = 0;
  virtual DisplayId main_display() = 0;
  virtual DisplayBounds bounds(DisplayId display) = 0;
  virtual bool is_builtin(DisplayId display) = 0;
};

}  // namespace palomir::capture
