#pragma once
// What a capture run needs from the operating system: the display list, a
// per-thread grabber that renders a display at its size in points, a clock
// and the standard error stream.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "capture/clock.h"
#include "capture/display_service.h"

namespace palomir::capture {

struct GrabSize {
  uint32_t width = 0;  // points
  uint32_t height = 0;
  bool operator==(const GrabSize&) const = default;
};

// Used by one capture thread only.
class Grabber {
 public:
  virtual ~Grabber() = default;
  // Grabs `display` and renders it at its size in points into `out` as BGRX
  // rows (bytes per row times rows; the caller checks the length). None when
  // the display gave no image (no permission, display gone). A display of
  // zero width or height answers its size and leaves `out` empty.
  virtual std::optional<GrabSize> grab(DisplayId display, std::vector<uint8_t>& out) = 0;
};

// Shared by the frame buffer and every capture thread it starts.
class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  // Called from any capture thread and the command thread at once.
  virtual DisplayService& displays() = 0;
  virtual std::unique_ptr<Grabber> open_grabber() = 0;
  virtual Clock& clock() = 0;
  // One complete line for the standard error stream.
  virtual void write_error(std::string_view line);
};

// Scales a BGRX image of src_width x src_height (src_stride bytes per row)
// to width x height by averaging the source area under each pixel, into
// tightly packed rows. Sizes equal: a plain row copy. The skip byte is 0.
void render_bgrx(std::span<const uint8_t> src, uint32_t src_width, uint32_t src_height, size_t src_stride,
                 uint32_t width, uint32_t height, std::vector<uint8_t>& out);

}  // namespace palomir::capture
