#pragma once
// The newest captured image of the shared monitor, shared between the
// command thread, the capture thread and the stream thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace palomir::capture {

class CaptureBackend;

inline constexpr uint32_t kNoMonitor = 4294967295u;

struct FrameState {
  std::vector<uint8_t> pixels;  // height rows of width*4 bytes: B, G, R, skip
  uint64_t seq = 0;             // images stored by the current run; 0 = none yet
  uint64_t generation = 0;      // raised at every start and stop of a run
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t monitor = kNoMonitor;
  bool active = false;
};

struct FrameInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t seq = 0;
  bool operator==(const FrameInfo&) const = default;
};

struct FrameSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};

// A shared handle: copies refer to the same mutex-protected state, so the
// operations are const on the handle. Each takes the mutex for one short
// step and never holds another lock.
class FrameBuffer {
 public:
  // Capture runs reach the OS through `backend`, for the buffer's lifetime.
  explicit FrameBuffer(std::shared_ptr<CaptureBackend> backend);

  // Starts capturing `monitor_id` on a new detached thread, unless that
  // monitor is already being captured. From its return on, no image of an
  // earlier run is stored.
  void start(uint32_t monitor_id) const;
  // Stores the image when `generation` is the current, active run. An image
  // whose length is not width*4*height is refused too.
  bool set_frame(uint64_t generation, std::span<const uint8_t> pixels, uint32_t width, uint32_t height) const;
  // Copies the newest image of the current run into `out` (resized to fit;
  // no allocation once its capacity suffices). None before the run's first.
  // Copies nothing when that image is still number `have`, which the caller
  // already holds (0: none).
  std::optional<FrameInfo> copy_into(std::vector<uint8_t>& out, uint64_t have = 0) const;
  // Ends the current run; the last image's size stays reported.
  void stop() const;
  FrameSize size() const;
  bool active() const;
  // The run check of a capture thread: active and still generation g.
  bool is_current(uint64_t generation) const;
  // A run ending by itself: inactive, unless a newer start or stop came.
  void finish_run(uint64_t generation) const;

  CaptureBackend& backend() const { return *shared_->backend; }

  // Runs f(FrameState&) under the mutex. Keep f short.
  template <class F>
  auto locked(F&& f) const {
    std::lock_guard lock(shared_->mutex);
    return f(shared_->state);
  }


 private:
  struct Shared {
    explicit Shared(std::shared_ptr<CaptureBackend> b) : backend(std::move(b)) {}
    std::mutex mutex;
    FrameState state;
    const std::shared_ptr<CaptureBackend> backend;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace palomir::capture
