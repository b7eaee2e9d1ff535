#pragma once
// The newest captured image of the shared monitor, shared between the
// command thread, the capture thread and the stream thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace palomir::capture {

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

// A shared handle: copies refer to the same mutex-protected state.
class FrameBuffer {
 public:
  FrameBuffer() : shared_(std::make_shared<Shared>()) {}

  // Runs f(FrameState&) under the mutex. Keep f short.
  template <class F>
  auto locked(F&& f) const {
    std::lock_guard lock(shared_->mutex);
    return f(shared_->state);
  }

  bool same_as(const FrameBuffer& other) const { return shared_ == other.shared_; }

 private:
  struct Shared {
    std::mutex mutex;
    FrameState state;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace palomir::capture
