#pragma once
// What monitor enumeration needs from the operating system's display list.
#include <cstdint>

namespace palomir::capture {

using DisplayId = uint32_t;

struct DisplayBounds {  // global display points: main display's top-left is 0,0
  double x = 0, y = 0, width = 0, height = 0;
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
