#pragma once
// Keeps what a StreamConsumer delivers, for tests to wait on.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pipewire/stream_consumer.h"

namespace palomir::testing {

class FrameSink {
 public:
  using Rect = platform::pipewire::Rect;
  struct Shot {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;  // 0xRRGGBB, row by row
    std::vector<Rect> damage;
    bool damage_from_compositor = false;
    uint64_t sequence = 0;
    uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  };

  platform::pipewire::Callbacks callbacks() {
    return {[this](const platform::pipewire::Frame& f) { take(f); },
            [this](const std::string& why) {
              std::lock_guard lock(mutex_);
              ended_ = true;
              why_ = why;
              cv_.notify_all();
            }};
  }

  // Waits until `done(frames so far, last shot, ended)` holds.
  bool wait(const std::function<bool(const FrameSink&)>& done, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return done(*this); });
  }
  // Under the lock of wait()'s predicate, or after the consumer is gone.
  int count() const { return count_; }
  const Shot& last() const { return last_; }
  const std::vector<Shot>& since_mark() const { return since_mark_; }
  bool ended() const { return ended_; }
  const std::string& why() const { return why_; }

  Shot snapshot() {
    std::lock_guard lock(mutex_);
    return last_;
  }
  int frames() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // Starts keeping every shot from now on (damage only, pixels of the last).
  void mark() {
    std::lock_guard lock(mutex_);
    since_mark_.clear();
    keep_ = true;
  }
  std::vector<Shot> marked() {
    std::lock_guard lock(mutex_);
    return since_mark_;
  }

 private:
  void take(const platform::pipewire::Frame& f) {
    Shot shot;
    shot.width = f.width;
    shot.height = f.height;
    shot.pixels.resize(static_cast<size_t>(f.width) * f.height);
    for (int y = 0; y < f.height; ++y) {
      const uint8_t* row = f.pixels + static_cast<size_t>(y) * f.stride;
      for (int x = 0; x < f.width; ++x)
        shot.pixels[static_cast<size_t>(y) * f.width + x] =
            (uint32_t(row[x * 4 + 2]) << 16) | (uint32_t(row[x * 4 + 1]) << 8) | row[x * 4];
    }
    shot.damage = f.damage;
    shot.damage_from_compositor = f.damage_from_compositor;
    shot.sequence = f.sequence;
    std::lock_guard lock(mutex_);
    ++count_;
    if (keep_) since_mark_.push_back({shot.width, shot.height, {}, shot.damage, shot.damage_from_compositor, shot.sequence});
    last_ = std::move(shot);
    cv_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
  Shot last_;
  bool keep_ = false;
  std::vector<Shot> since_mark_;
  bool ended_ = false;
  std::string why_;
};

}  // namespace palomir::testing
