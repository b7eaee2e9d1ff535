#include "capture/frame_buffer.h"

#include <algorithm>
#include <cstring>

namespace palomir::capture {
namespace {

void copy_rect(std::span<const uint8_t> from, std::vector<uint8_t>& to, uint32_t width, uint32_t height,
               const PixelRect& rect) {
  const PixelRect r = clip(rect, width, height);
  const size_t stride = size_t{width} * 4;
  for (uint32_t y = r.y; y < r.y + r.h; ++y) {
    const size_t at = y * stride + size_t{r.x} * 4;
    std::memcpy(to.data() + at, from.data() + at, size_t{r.w} * 4);
  }
}

}  // namespace

FrameBuffer::FrameBuffer() : shared_(std::make_shared<Shared>()) {}

void FrameBuffer::set_listener(std::function<void()> listener) const {
  std::lock_guard lock(shared_->mutex);
  shared_->listener = std::move(listener);
}

void FrameBuffer::notify() const {
  std::function<void()> listener;
  {
    std::lock_guard lock(shared_->mutex);
    listener = shared_->listener;
  }
  if (listener) listener();
}

std::optional<uint64_t> FrameBuffer::begin_run(uint32_t monitor_id) const {
  uint64_t generation = 0;
  {
    std::lock_guard lock(shared_->mutex);
    FrameState& s = shared_->state;
    if (s.active && s.monitor == monitor_id) return std::nullopt;
    s.active = true;
    s.monitor = monitor_id;
    generation = ++s.generation;
    s.seq = 0;
  }
  notify();
  return generation;
}

bool FrameBuffer::patchable(const FrameState& s, uint64_t generation, uint32_t width, uint32_t height) {
  return s.generation == generation && s.active && s.seq != 0 && s.width == width && s.height == height &&
         s.pixels.size() == uint64_t{width} * 4 * height;
}

void FrameBuffer::record(FrameState& s, uint32_t width, uint32_t height, Damage damage) {
  s.width = width;
  s.height = height;
  ++s.seq;
  ++s.stamp;
  s.history.push_back({s.stamp, std::move(damage)});
  while (s.history.size() > kDamageHistory) s.history.pop_front();
}

bool FrameBuffer::set_frame(uint64_t generation, std::span<const uint8_t> pixels, uint32_t width, uint32_t height,
                            const Damage& changed) const {
  if (pixels.size() != uint64_t{width} * 4 * height) return false;
  {
    std::lock_guard lock(shared_->mutex);
    FrameState& s = shared_->state;
    if (s.generation != generation || !s.active) return false;
    // A part can only be patched onto this run's previous image of the same size.
    const bool patch = !changed.whole() && patchable(s, generation, width, height);
    if (patch) {
      for (const PixelRect& rect : changed.rects()) copy_rect(pixels, s.pixels, width, height, rect);
    } else {
      s.pixels.assign(pixels.begin(), pixels.end());
    }
    record(s, width, height, patch ? changed : Damage::everything());
  }
  notify();
  return true;
}

std::optional<FrameInfo> FrameBuffer::copy_into(std::vector<uint8_t>& out, uint64_t have, Damage* changed) const {
  std::lock_guard lock(shared_->mutex);
  const FrameState& s = shared_->state;
  if (changed) changed->clear();
  if (s.seq == 0 || s.pixels.empty()) return std::nullopt;
  const FrameInfo info{s.width, s.height, s.seq, s.stamp};
  if (have == s.stamp) return info;

  // Everything since `have`, when the history reaches back that far.
  Damage since;
  const bool known = have != 0 && out.size() == s.pixels.size() && !s.history.empty() &&
                     s.history.front().stamp <= have + 1 && have < s.stamp;
  if (known) {
    for (const auto& change : s.history) {
      if (change.stamp > have) since.add(change.damage);
    }
  } else {
    since.set_whole();
  }
  if (since.whole()) {
    out.assign(s.pixels.begin(), s.pixels.end());
  } else {
    for (const PixelRect& rect : since.rects()) copy_rect(s.pixels, out, s.width, s.height, rect);
  }
  if (changed) *changed = std::move(since);
  return info;
}

void FrameBuffer::stop() const {
  {
    std::lock_guard lock(shared_->mutex);
    FrameState& s = shared_->state;
    s.active = false;
    ++s.generation;
    s.seq = 0;
    s.monitor = kNoMonitor;
  }
  notify();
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
  bool changed = false;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->state.generation == generation && shared_->state.active) {
      shared_->state.active = false;
      changed = true;
    }
  }
  if (changed) notify();
}

}  // namespace palomir::capture
