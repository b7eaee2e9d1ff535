#pragma once
// Scriptable capture backend and clock for tests. Its displays are "2x":
// each picture has twice the pixels of the display's size in points in both
// directions, so every grab goes through the downscaling path.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture/displays_fake.h"
#include "capture/grabber.h"

namespace palomir::capture {

// Virtual time. Automatic: a sleep moves the time on at once (after a short
// real pause, so other threads get to run). Manual: a sleep blocks until the
// test moves the time past its wake-up, which lets a test step a thread from
// sleep to sleep. A wait_until ends early only when its condition variable
// is notified and its condition holds; a missing notification shows as a
// wait that runs to its deadline.
class FakeClock : public Clock {
 public:
  enum class Mode { automatic, manual };
  explicit FakeClock(Mode mode = Mode::automatic) : mode_(mode) {}

  time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  void sleep_for(duration d) override {
    std::unique_lock lock(mutex_);
    sleeps_.push_back(d);
    if (mode_ == Mode::automatic) {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      lock.lock();
      now_ += d;
      return;
    }
    const uint64_t ticket = next_ticket_++;
    waiting_.insert({now_ + d, ticket});
    changed_.wait(lock, [&] { return released_.erase(ticket) > 0; });
  }

  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                  const std::function<bool()>& done) override {
    if (done()) return true;
    if (mode_ == Mode::automatic) {
      if (deadline == kNever) {
        cv.wait(lock, done);
        return true;
      }
      {
        std::lock_guard clock_lock(mutex_);
        if (deadline > now_) sleeps_.push_back(deadline - now_);
      }
      if (cv.wait_for(lock, std::chrono::microseconds(300), done)) return true;
      std::lock_guard clock_lock(mutex_);
      now_ = std::max(now_, deadline);
      return done();
    }
    auto waiter = std::make_shared<Waiter>(Waiter{lock.mutex(), &cv, &done, deadline, false});
    {
      std::lock_guard clock_lock(mutex_);
      if (deadline != kNever) sleeps_.push_back(deadline - now_);
      waiters_.push_back(waiter);
    }
    // No timed wait: only a notification or the test moving the time past
    // the deadline (which notifies under the same mutex) wakes it.
    cv.wait(lock, [&] {
      std::lock_guard clock_lock(mutex_);
      return waiter->released || done();
    });
    std::lock_guard clock_lock(mutex_);
    std::erase(waiters_, waiter);
    return done();
  }

  // Manual: the number of threads asleep now. A thread in wait_until counts
  // only while its condition is false, so one that was just notified does not.
  size_t sleepers() const {
    std::lock_guard lock(mutex_);
    size_t n = waiting_.size();
    for (const auto& w : waiters_) {
      if (w->released) continue;
      // The waiter holds its mutex whenever it is not blocked; try_lock
      // never waits, so this cannot deadlock with a waiter that takes the
      // clock's lock under its own.
      if (!w->mutex->try_lock()) continue;
      if (!(*w->done)()) ++n;
      w->mutex->unlock();
    }
    return n;
  }
  // Manual: waits in real time until `n` threads sleep or `give_up()` holds.
  template <class F>
  bool wait_sleepers(size_t n, F give_up, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (sleepers() >= n) return true;
      if (give_up()) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return false;
  }
  // Manual: moves the time to the earliest wake-up and wakes those due.
  // Call it (and advance) from the thread that destroys what the waiters
  // wait in, never concurrently with that.
  // False when nobody sleeps with a deadline: only another thread can
  // wake them then.
  bool step() {
    std::vector<std::shared_ptr<Waiter>> due;
    {
      std::lock_guard lock(mutex_);
      time_point earliest = kNever;
      if (!waiting_.empty()) earliest = waiting_.begin()->first;
      for (const auto& w : waiters_) {
        if (!w->released) earliest = std::min(earliest, w->deadline);
      }
      if (earliest == kNever) return false;
      now_ = std::max(now_, earliest);
      due = release_due();
    }
    wake(due);
    return true;
  }
  void advance(duration d) {
    std::vector<std::shared_ptr<Waiter>> due;
    {
      std::lock_guard lock(mutex_);
      now_ += d;
      due = release_due();
    }
    wake(due);
  }

  std::vector<duration> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  void clear_sleeps() {
    std::lock_guard lock(mutex_);
    sleeps_.clear();
  }

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
    const std::function<bool()>* done;
    time_point deadline;
    bool released;
  };

  // Wakes the sleepers that are due; answers the waiters that are.
  std::vector<std::shared_ptr<Waiter>> release_due() {
    while (!waiting_.empty() && waiting_.begin()->first <= now_) {
      released_.insert(waiting_.begin()->second);
      waiting_.erase(waiting_.begin());
    }
    changed_.notify_all();
    std::vector<std::shared_ptr<Waiter>> due;
    for (const auto& w : waiters_) {
      if (!w->released && w->deadline <= now_) due.push_back(w);
    }
    return due;
  }
  // Under each waiter's own mutex, so that the wake-up cannot fall between
  // its check and its wait. The waiter may have left already: its mutex and
  // condition variable still live (see step()).
  void wake(const std::vector<std::shared_ptr<Waiter>>& due) {
    for (const auto& w : due) {
      std::lock_guard user(*w->mutex);
      {
        std::lock_guard lock(mutex_);
        w->released = true;
      }
      w->cv->notify_all();
    }
  }

  const Mode mode_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  time_point now_{std::chrono::hours(1)};
  std::vector<duration> sleeps_;
  std::set<std::pair<time_point, uint64_t>> waiting_;
  std::set<uint64_t> released_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
  uint64_t next_ticket_ = 0;
};

class FakeCaptureBackend : public CaptureBackend {
 public:
  static constexpr uint32_t kScale = 2;

  // One display by default: id 1, 64 x 32 points at the origin.
  FakeCaptureBackend() { list_.displays = {{1, {0, 0, 64, 32}, true}}, list_.main = 1; }

  // Changes the display list (under the lock the capture threads take).
  template <class F>
  void with_displays(F&& f) {
    std::lock_guard lock(mutex_);
    f(list_);
  }

  // A display's picture at its pixel resolution (kScale x its points),
  // BGRX rows. Without one a display shows a pattern of its id.
  void set_picture(DisplayId display, std::vector<uint8_t> pixels) {
    std::lock_guard lock(mutex_);
    pictures_[display] = std::move(pixels);
  }
  // The next `n` grabs give no image.
  void fail_grabs(uint64_t n) {
    std::lock_guard lock(mutex_);
    fail_next_ = n;
  }
  // From now on every grab fails and the grabber says the capture is lost.
  void lose(std::string why) {
    std::lock_guard lock(mutex_);
    lost_ = std::move(why);
  }
  // Rendered bytes one short of the expected length (a broken render).
  void short_render(bool on) {
    std::lock_guard lock(mutex_);
    short_render_ = on;
  }
  // While held, grabs block (inside the grab) until release(), which lets
  // every blocked grab go even when hold() follows at once.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    ++releases_;
    changed_.notify_all();
  }
  // Waits until `n` grabs are blocked by hold().
  bool wait_blocked(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return blocked_ >= n; });
  }
  // Change tracking: grabbers report only what damage() posted, wait for
  // it, and re-read just those parts; off, they report everything.
  void track_changes(bool on) {
    std::lock_guard lock(mutex_);
    tracking_ = on;
  }
  // Posts a change of `display` (image pixels) to every grabber.
  void damage(DisplayId display, PixelRect rect) {
    std::lock_guard lock(mutex_);
    for (auto* g : grabbers_) g->pending_[display].add(rect);
    changed_.notify_all();
  }
  // Grabbers waiting for changes now.
  size_t change_waiters() const {
    std::lock_guard lock(mutex_);
    return change_waiters_;
  }
  bool wait_change_waiters(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return change_waiters_ >= n; });
  }
  // Pixels read by read_rects so far, and how often it ran.
  uint64_t rect_pixels_read() const {
    std::lock_guard lock(mutex_);
    return rect_pixels_;
  }
  uint64_t rect_grabs() const {
    std::lock_guard lock(mutex_);
    return rect_grabs_;
  }

  // Virtual time that every grab takes.
  void set_grab_cost(Clock::duration cost) {
    std::lock_guard lock(mutex_);
    grab_cost_ = cost;
  }
  // Called after every grab with its number (from 1), outside the lock.
  void on_grab(std::function<void(uint64_t)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

  uint64_t grabs() const {
    std::lock_guard lock(mutex_);
    return grabs_;
  }
  std::vector<DisplayId> grabbed_displays() const {
    std::lock_guard lock(mutex_);
    return grabbed_;
  }
  int list_calls() const {
    std::lock_guard lock(mutex_);
    return list_.count_calls;
  }
  int open_grabbers() const {
    std::lock_guard lock(mutex_);
    return open_;
  }
  std::vector<std::string> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  bool wait_errors(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return errors_.size() >= n; });
  }
  // Waits until no grabber is open: every started run has left its loop.
  bool wait_idle(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return open_ == 0; });
  }

  FakeClock& fake_clock() { return clock_; }

  DisplayService& displays() override { return locked_list_; }
  Clock& clock() override { return clock_; }
  void write_error(std::string_view line) override {
    std::lock_guard lock(mutex_);
    errors_.emplace_back(line);
    changed_.notify_all();
  }
  std::unique_ptr<Grabber> open_grabber() override {
    std::lock_guard lock(mutex_);
    ++open_;
    return std::make_unique<FakeGrabber>(*this);
  }

  // The pattern a display shows without a picture: BGRX at pixel size.
  static std::vector<uint8_t> pattern(DisplayId display, uint32_t width, uint32_t height) {
    std::vector<uint8_t> p(size_t{width} * 4 * height);
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x) {
        uint8_t* px = &p[(size_t{y} * width + x) * 4];
        px[0] = static_cast<uint8_t>(display * 40);
        px[1] = static_cast<uint8_t>(x / kScale);
        px[2] = static_cast<uint8_t>(y / kScale);
        px[3] = 0xee;
      }
    return p;
  }

 private:
  class LockedDisplays : public DisplayService {
   public:
    explicit LockedDisplays(FakeCaptureBackend& b) : b_(b) {}
    int32_t active_display_list(uint32_t capacity, DisplayId* out, uint32_t* count) override {
      std::lock_guard lock(b_.mutex_);
      return b_.list_.active_display_list(capacity, out, count);
    }
    DisplayId main_display() override {
      std::lock_guard lock(b_.mutex_);
      return b_.list_.main_display();
    }
    DisplayBounds bounds(DisplayId d) override {
      std::lock_guard lock(b_.mutex_);
      return b_.list_.bounds(d);
    }
    bool is_builtin(DisplayId d) override {
      std::lock_guard lock(b_.mutex_);
      return b_.list_.is_builtin(d);
    }

   private:
    FakeCaptureBackend& b_;
  };

  class FakeGrabber : public Grabber {
   public:
    explicit FakeGrabber(FakeCaptureBackend& b) : b_(b) { b_.grabbers_.push_back(this); }
    ~FakeGrabber() override {
      std::lock_guard lock(b_.mutex_);
      std::erase(b_.grabbers_, this);
      --b_.open_;
      b_.changed_.notify_all();
    }
    void changes(DisplayId display, Damage& out, bool wait) override {
      std::unique_lock lock(b_.mutex_);
      if (!b_.tracking_) {
        out.set_whole();
        return;
      }
      if (wait && !interrupted_ && pending_[display].empty()) {
        ++b_.change_waiters_;
        b_.changed_.notify_all();
        b_.changed_.wait(lock, [&] { return interrupted_ || !pending_[display].empty(); });
        --b_.change_waiters_;
      }
      interrupted_ = false;
      out.add(pending_[display]);
      pending_[display].clear();
    }
    void interrupt() override {
      std::lock_guard lock(b_.mutex_);
      interrupted_ = true;
      b_.changed_.notify_all();
    }
    std::optional<std::string> lost() override {
      std::lock_guard lock(b_.mutex_);
      if (b_.lost_.empty()) return std::nullopt;
      return b_.lost_;
    }
    bool read_rects(DisplayId display, GrabSize size, std::span<const PixelRect> rects) override {
      read_.clear();
      std::lock_guard lock(b_.mutex_);
      if (!b_.tracking_) return false;
      const auto got = grab_locked(display, read_image_);
      if (!got || *got != size) return false;
      ++b_.rect_grabs_;
      for (const PixelRect& rect : rects) {
        const PixelRect r = clip(rect, size.width, size.height);
        b_.rect_pixels_ += uint64_t{r.w} * r.h;
        read_.push_back(r);
      }
      read_width_ = size.width;
      return true;
    }
    void place_rects(std::span<uint8_t> image) override {
      if (image.size() >= read_image_.size()) {
        for (const PixelRect& r : read_) {
          for (uint32_t y = r.y; y < r.y + r.h; ++y) {
            const size_t at = (size_t{y} * read_width_ + r.x) * 4;
            std::copy_n(read_image_.begin() + at, size_t{r.w} * 4, image.begin() + at);
          }
        }
      }
      read_.clear();
    }
    std::optional<GrabSize> grab(DisplayId display, std::vector<uint8_t>& out) override {
      std::optional<GrabSize> result;
      std::function<void(uint64_t)> hook;
      Clock::duration cost{};
      uint64_t number = 0;
      {
        std::unique_lock lock(b_.mutex_);
        if (b_.held_) {
          ++b_.blocked_;
          b_.changed_.notify_all();
          const uint64_t releases = b_.releases_;
          b_.changed_.wait(lock, [&] { return b_.releases_ != releases; });
          --b_.blocked_;
        }
        number = ++b_.grabs_;
        b_.grabbed_.push_back(display);
        hook = b_.hook_;
        cost = b_.grab_cost_;
        result = grab_locked(display, out);
      }
      if (cost.count() != 0) b_.clock_.advance(cost);
      if (hook) hook(number);
      return result;
    }

   private:
    // What read_rects() read: the display's whole picture and the parts to place.
    std::vector<uint8_t> read_image_;
    std::vector<PixelRect> read_;
    uint32_t read_width_ = 0;

    std::optional<GrabSize> grab_locked(DisplayId display, std::vector<uint8_t>& out) {
      if (!b_.lost_.empty()) return std::nullopt;
      if (b_.fail_next_ > 0) {
        --b_.fail_next_;
        return std::nullopt;
      }
      auto it = std::find_if(b_.list_.displays.begin(), b_.list_.displays.end(),
                             [&](const FakeDisplays::Display& d) { return d.id == display; });
      if (it == b_.list_.displays.end()) return std::nullopt;  // display gone
      const GrabSize size{static_cast<uint32_t>(std::max(0.0, it->bounds.width)),
                          static_cast<uint32_t>(std::max(0.0, it->bounds.height))};
      out.clear();
      if (size.width == 0 || size.height == 0) return size;
      const uint32_t pw = size.width * kScale, ph = size.height * kScale;
      auto picture = b_.pictures_.find(display);
      if (picture == b_.pictures_.end()) picture = b_.pictures_.emplace(display, pattern(display, pw, ph)).first;
      render_bgrx(picture->second, pw, ph, size_t{pw} * 4, size.width, size.height, out);
      if (b_.short_render_ && !out.empty()) out.pop_back();
      return size;
    }
    friend class FakeCaptureBackend;
    FakeCaptureBackend& b_;
    std::map<DisplayId, Damage> pending_;  // guarded by the backend's mutex
    bool interrupted_ = false;
  };

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  FakeDisplays list_;
  LockedDisplays locked_list_{*this};
  FakeClock clock_;
  std::map<DisplayId, std::vector<uint8_t>> pictures_;
  std::vector<std::string> errors_;
  std::vector<DisplayId> grabbed_;
  std::function<void(uint64_t)> hook_;
  Clock::duration grab_cost_{};
  uint64_t fail_next_ = 0;
  uint64_t grabs_ = 0;
  uint64_t releases_ = 0;
  size_t blocked_ = 0;
  int open_ = 0;
  bool held_ = false;
  std::string lost_;
  bool short_render_ = false;
  bool tracking_ = false;
  std::vector<FakeGrabber*> grabbers_;
  size_t change_waiters_ = 0;
  uint64_t rect_pixels_ = 0;
  uint64_t rect_grabs_ = 0;
};

}  // namespace palomir::capture
