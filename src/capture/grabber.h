#pragma once
// What a capture run needs from the operating system: the display list, a
// per-thread grabber that renders a display at its size in points and can
// tell where it changed, a clock and the standard error stream.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/clock.h"
#include "capture/damage.h"
#include "capture/display_service.h"

namespace palomir::capture {

struct GrabSize {
  uint32_t width = 0;  // points
  uint32_t height = 0;
  bool operator==(const GrabSize&) const = default;
};

// Used by one capture thread only, except interrupt().
//
// Permission to see the screen may be the system's to give when a capture
// starts, not before: a grabber may open the system's capture of a display
// (a screen cast, and whatever the system asks the customer for it) on its
// first grab, on the capture thread, while start_capture has long answered.
// Until then grab() waits; a refusal or an end is reported by lost().
class Grabber {
 public:
  virtual ~Grabber() = default;
  // Grabs `display` and renders it at its size in points into `out` as BGRX
  // rows (bytes per row times rows; the caller checks the length). None when
  // the display gave no image (no permission, display gone). A display of
  // zero width or height answers its size and leaves `out` empty.
  virtual std::optional<GrabSize> grab(DisplayId display, std::vector<uint8_t>& out) = 0;

  // Adds to `changes` where `display` changed since the last call (image
  // pixels). With `wait`, first blocks until something changed or
  // interrupt() is called. A grabber that cannot tell (no change tracking on
  // this system) answers "everything" at once, and the caller paces itself.
  virtual void changes(DisplayId display, Damage& changes, bool wait) { changes.set_whole(); }
  // Re-reads only `rects` of `display`, whose last whole grab had `size`,
  // and keeps them for place_rects(). False when it cannot (the display's
  // size changed, a read failed, no change tracking): the caller grabs it
  // whole. The read and the copy are apart so that the copy can go straight
  // into an image others read under a lock, without holding that lock
  // while the system answers.
  virtual bool read_rects(DisplayId display, GrabSize size, std::span<const PixelRect> rects) { return false; }
  // Copies what the last successful read_rects() read into `image` (rows of
  // its size.width * 4 bytes, at least size.height of them), once.
  virtual void place_rects(std::span<uint8_t> image) {}
  // From any thread: a waiting changes() returns at once, and so does the
  // next one if none is waiting.
  virtual void interrupt() {}
  // The system's capture of the display ended for good (its service went
  // away): why, for the log; the run then ends instead of retrying.
  virtual std::optional<std::string> lost() { return std::nullopt; }
};

// Shared by the capture threads and the commands.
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
