#include "capture/frame_buffer.h"

#include <stdexcept>
#include <thread>

#include "capture/capture_loop.h"
#include "capture/grabber.h"

namespace palomir::capture {

FrameBuffer::FrameBuffer(std::shared_ptr<CaptureBackend> backend)
    : shared_(std::make_shared<Shared>(std::move(backend))) {
  if (!shared_->backend) throw std::invalid_argument("FrameBuffer needs a capture backend");
}

void FrameBuffer::start(uint32_t monitor_id) const {
  uint64_t generation = 0;
  {
    std::lock_guard lock(shared_->mutex);
    FrameState& s = shared_->state;
    if (s.active && s.monitor == monitor_id) return;
    s.active = true;
    s.monitor = monitor_id;
    generation = ++s.generation;
    s.seq = 0;
  }
  // Not joined: the run ends by itself once the generation moves on. A
  // thread that cannot be created throws, which is fatal on purpose.
  std::thread(capture_loop, *this, monitor_id, generation).detach();
}

bool FrameBuffer::set_frame(uint64_t generation, std::span<const uint8_t> pixels, uint32_t width,
                            uint32_t height) const {
  if (pixels.size() != uint64_t{width} * 4 * height) return false;
  std::lock_guard lock(shared_->mutex);
  FrameState& s = shared_->state;
  if (s.generation != generation || !s.active) return false;
  s.pixels.assign(pixels.begin(), pixels.end());
  s.width = width;
  s.height = height;
  ++s.seq;
  return true;
}

std::optional<FrameInfo> FrameBuffer::copy_into(std::vector<uint8_t>& out, uint64_t have) const {
  std::lock_guard lock(shared_->mutex);
  const FrameState& s = shared_->state;
  if (s.seq == 0 || s.pixels.empty()) return std::nullopt;
  if (s.seq != have) out.assign(s.pixels.begin(), s.pixels.end());
  return FrameInfo{s.width, s.height, s.seq};
}

void FrameBuffer::stop() const {
  std::lock_guard lock(shared_->mutex);
  FrameState& s = shared_->state;
  s.active = false;
  ++s.generation;
  s.seq = 0;
  s.monitor = kNoMonitor;
}

FrameSize FrameBuffer::size() const {
  std::lock_guard lock(shared_->mutex);
  return {shared_->state.width, shared_->state.height};
}

bool FrameBuffer::active() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state.active;
}

bool FrameBuffer::is_current(uint64_t generation) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->state.active && shared_->state.generation == generation;
}

void FrameBuffer::finish_run(uint64_t generation) const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->state.generation == generation) shared_->state.active = false;
}

}  // namespace palomir::capture
