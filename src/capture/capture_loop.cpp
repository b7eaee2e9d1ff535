#include "capture/capture_loop.h"

#include <limits>
#include <string>
#include <vector>

#include "capture/grabber.h"
#include "capture/monitors.h"

namespace palomir::capture {

void capture_loop(FrameBuffer frames, uint32_t monitor_id, uint64_t generation) {
  if (auto result = run_capture(frames, monitor_id, generation); !result) {
    frames.backend().write_error(std::string(kCaptureErrorPrefix) + result.error() + "\n");
  }
  frames.finish_run(generation);
}

Result<void> run_capture(FrameBuffer& frames, uint32_t monitor_id, uint64_t generation) {
  CaptureBackend& backend = frames.backend();
  auto display = display_for(backend.displays(), monitor_id);
  if (!display) return fail(display.error());

  Clock& clock = backend.clock();
  const std::unique_ptr<Grabber> grabber = backend.open_grabber();
  std::vector<uint8_t> rendered;  // reused: no allocation once the size is stable
  uint32_t failures = 0;          // saturates instead of wrapping

  while (frames.is_current(generation)) {
    const Clock::time_point started = clock.now();
    const std::optional<GrabSize> size = grabber->grab(*display, rendered);
    if (!size) {
      if (failures < std::numeric_limits<uint32_t>::max()) ++failures;
      if (failures == 1) {
        backend.write_error(kPermissionHint);
      } else if (failures % kRelookupEvery == 0) {
        // The display may have been replaced under the same position.
        if (auto again = display_for(backend.displays(), monitor_id)) display = *again;
      }
      clock.sleep_for(kCaptureRetry);
      continue;
    }
    failures = 0;
    if (size->width != 0 && size->height != 0 &&
        rendered.size() == uint64_t{size->width} * 4 * size->height) {
      frames.set_frame(generation, rendered, size->width, size->height);
    }
    const Clock::duration spent = clock.now() - started;
    if (spent < kCaptureInterval) clock.sleep_for(kCaptureInterval - spent);
  }
  return {};
}

}  // namespace palomir::capture
