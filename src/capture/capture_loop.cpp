#include "capture/capture_loop.h"

#include <limits>
#include <string>
#include <vector>

#include "capture/monitors.h"
#include "common/thread_name.h"

namespace palomir::capture {

CaptureThread::CaptureThread(FrameBuffer frames, std::shared_ptr<CaptureBackend> backend, uint32_t monitor_id,
                             uint64_t generation, SharedMonitor* monitor)
    : grabber_(backend->open_grabber()) {
  // A wait for changes would not end by itself: a monitor moved, resized
  // or taken away need not change a pixel of the screen.
  if (monitor != nullptr) {
    layout_ = monitor->subscribe([this](const SharedView&) { interrupt(); });
  }
  // A thread that cannot be created throws, which is fatal on purpose.
  thread_ = std::thread([this, frames, backend, monitor_id, generation, monitor, grabber = grabber_]() mutable {
    name_this_thread("capture");
    if (auto result = run_capture(frames, *backend, *grabber, monitor_id, generation, monitor); !result) {
      backend->write_error(std::string(kCaptureErrorPrefix) + result.error() + "\n");
    }
    frames.finish_run(generation);
    {
      std::lock_guard lock(mutex_);
      grabber_.reset();
    }
    // The grabber (and its connection) goes now, on the thread that used it.
    grabber.reset();
    finished_.store(true);
  });
}

CaptureThread::~CaptureThread() {
  layout_ = {};
  interrupt();
  if (thread_.joinable()) thread_.join();
}

void CaptureThread::interrupt() {
  std::lock_guard lock(mutex_);
  if (grabber_) grabber_->interrupt();
}

Result<void> run_capture(FrameBuffer& frames, CaptureBackend& backend, Grabber& grabber, uint32_t monitor_id,
                         uint64_t generation, const SharedMonitor* monitor) {
  auto display = display_for(backend.displays(), monitor_id);
  if (!display) return fail(display.error());

  Clock& clock = backend.clock();
  std::vector<uint8_t> rendered;  // whole grabs; reused: no allocation once the size is stable
  std::optional<GrabSize> held;   // the size of the run's newest image, when this thread stored it
  std::optional<Clock::time_point> last_grab;
  Damage pending = Damage::everything();  // the first image is read whole
  uint32_t failures = 0;                  // saturates instead of wrapping

  uint64_t layout = monitor != nullptr ? monitor->view().version : 0;

  while (frames.is_current(generation)) {
    if (monitor != nullptr) {
      const SharedView view = monitor->view();
      // The same end as a monitor missing at the start: the run fails,
      // which ends the stream, and the page sees no more frames.
      if (view.state == ShareState::gone) return fail(kMonitorMissing);
      // Moved or resized: read it whole where it is now.
      if (view.version != layout) {
        layout = view.version;
        pending.set_whole();
      }
    }
    // Nothing to read: sleep until the screen changes (or the run ends).
    if (pending.empty()) {
      grabber.changes(*display, pending, true);
      continue;
    }
    // At most one image per interval. A change right after a grab waits for
    // the rest of it and takes along whatever else changed meanwhile; the
    // first change after a quiet spell is read at once.
    if (last_grab) {
      const Clock::time_point next = *last_grab + kCaptureInterval;
      const Clock::time_point now = clock.now();
      if (now < next) {
        clock.sleep_for(next - now);
        if (!pending.whole()) grabber.changes(*display, pending, false);
        if (!frames.is_current(generation)) break;
      }
    }
    last_grab = clock.now();

    // Only the damaged parts, copied straight into the shared image: the
    // newest image is this thread's own, so it is the one to patch.
    if (!pending.whole() && held && grabber.read_rects(*display, *held, pending.rects()) &&
        frames.patch_frame(generation, held->width, held->height, pending,
                           [&](std::span<uint8_t> pixels) { grabber.place_rects(pixels); })) {
      failures = 0;
      pending.clear();
      continue;
    }

    const std::optional<GrabSize> size = grabber.grab(*display, rendered);
    if (!size) {
      if (std::optional<std::string> why = grabber.lost()) return fail(*why);
      held.reset();
      pending.set_whole();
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
    held.reset();
    if (size->width != 0 && size->height != 0 && rendered.size() == uint64_t{size->width} * 4 * size->height &&
        frames.set_frame(generation, rendered, size->width, size->height)) {
      held = size;
    }
    pending.clear();
  }
  return {};
}

}  // namespace palomir::capture
