#pragma once
// The newest captured image of the shared monitor, shared between the
// command thread, the capture thread and the stream thread. Besides the
// pixels it keeps where the last few images changed, so that a reader who
// holds an earlier image copies (and looks at) only those parts. Not a
// frame buffer in the display sense: nothing draws into it but the capture
// run, and it holds one image, the newest, with its run and damage history.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "capture/damage.h"

namespace palomir::capture {

inline constexpr uint32_t kNoMonitor = 4294967295u;
// Images whose damage is remembered; a reader further behind copies all.
inline constexpr size_t kDamageHistory = 16;

struct FrameState {
  std::vector<uint8_t> pixels;  // height rows of width*4 bytes: B, G, R, skip
  uint64_t seq = 0;             // images stored by the current run; 0 = none yet
  uint64_t stamp = 0;           // images stored by every run; never reset
  uint64_t generation = 0;      // the capture run's number: raised at every start and stop of a run
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t monitor = kNoMonitor;
  bool active = false;
  struct Change {
    uint64_t stamp;
    Damage damage;
  };
  std::deque<Change> history;  // the last kDamageHistory images, oldest first
};

struct FrameInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t seq = 0;
  uint64_t stamp = 0;  // tells images apart across runs (seq restarts)
  bool operator==(const FrameInfo&) const = default;
};

struct FrameSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};

// A shared handle: copies refer to the same mutex-protected state, so the
// operations are const on the handle. Each takes the mutex for one short
// step and never holds another lock; the listener runs after it is released.
class FrameBuffer {
 public:
  FrameBuffer();

  // Called after every change of the state (an image stored, a run begun
  // or ended), from the thread that made it. Set it before any run starts.
  void set_listener(std::function<void()> listener) const;

  // Begins a run on `monitor_id` and returns its generation; none when that
  // monitor is already being captured. From its return on, no image of an
  // earlier run is stored.
  std::optional<uint64_t> begin_run(uint32_t monitor_id) const;
  // Stores the image when `generation` is the current, active run. An image
  // whose length is not width*4*height is refused too. `changed` says where
  // it differs from the run's previous image (same size); only those parts
  // are copied in then.
  bool set_frame(uint64_t generation, std::span<const uint8_t> pixels, uint32_t width, uint32_t height,
                 const Damage& changed = Damage::everything()) const;
  // Patches the current run's newest image in place: under the lock,
  // write(std::span<uint8_t> pixels) copies the parts in `changed` into it,
  // so a writer that reads them elsewhere first copies them only once. Keep
  // `write` to that copy: readers wait meanwhile. Refused (write not
  // called) unless `generation` is the active run, its newest image is
  // width x height and `changed` is not everything.
  template <class Write>
  bool patch_frame(uint64_t generation, uint32_t width, uint32_t height, const Damage& changed, Write&& write) const {
    {
      std::lock_guard lock(shared_->mutex);
      FrameState& s = shared_->state;
      if (changed.whole() || !patchable(s, generation, width, height)) return false;
      write(std::span<uint8_t>(s.pixels));
      record(s, width, height, changed);
    }
    notify();
    return true;
  }
  // Copies the newest image of the current run into `out` (resized to fit;
  // no allocation once its capacity suffices). None before the run's first.
  // `have` is the stamp of the image `out` holds (0: none): when that is
  // still the newest, nothing is copied; when it is recent enough, only the
  // parts changed since are. `changed` (optional) receives what was copied.
  std::optional<FrameInfo> copy_into(std::vector<uint8_t>& out, uint64_t have = 0, Damage* changed = nullptr) const;
  // Ends the current run; the last image's size stays reported.
  void stop() const;
  FrameSize size() const;
  bool active() const;
  // The run check of a capture thread: active and still generation g.
  bool is_current(uint64_t generation) const;
  // A run ending by itself: inactive, unless a newer start or stop came.
  void finish_run(uint64_t generation) const;

  // Runs f(FrameState&) under the mutex. Keep f short.
  template <class F>
  auto locked(F&& f) const {
    std::lock_guard lock(shared_->mutex);
    return f(shared_->state);
  }

 private:
  void notify() const;
  // Whether the newest image of run `generation` is there to patch.
  static bool patchable(const FrameState& s, uint64_t generation, uint32_t width, uint32_t height);
  // Counts an image stored as a new one, changed from the last by `damage`.
  static void record(FrameState& s, uint32_t width, uint32_t height, Damage damage);

  struct Shared {
    std::mutex mutex;
    FrameState state;
    std::function<void()> listener;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace palomir::capture
