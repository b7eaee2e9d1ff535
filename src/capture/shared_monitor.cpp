#include "capture/shared_monitor.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "capture/monitors.h"
#include "common/thread_name.h"

namespace palomir::capture {
namespace {

int32_t to_int32(uint32_t size) {
  return static_cast<int32_t>(std::min<uint32_t>(size, std::numeric_limits<int32_t>::max()));
}

ScreenRect to_rect(const DisplayBounds& b) {
  return {to_coordinate(b.x), to_coordinate(b.y), to_int32(to_size(b.width)), to_int32(to_size(b.height))};
}

}  // namespace

SharedMonitor::Subscription::Subscription(Subscription&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), it_(other.it_) {}

SharedMonitor::Subscription& SharedMonitor::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    owner_ = std::exchange(other.owner_, nullptr);
    it_ = other.it_;
  }
  return *this;
}

SharedMonitor::Subscription::~Subscription() { reset(); }

void SharedMonitor::Subscription::reset() {
  if (owner_ == nullptr) return;
  std::lock_guard lock(owner_->listeners_mutex_);
  owner_->listeners_.erase(it_);
  owner_ = nullptr;
}

SharedMonitor::Subscription SharedMonitor::subscribe(Listener listener) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.push_back(std::move(listener));
  return Subscription(this, std::prev(listeners_.end()));
}

template <class F>
bool SharedMonitor::update(F&& change) {
  std::lock_guard listeners(listeners_mutex_);
  SharedView now;
  {
    std::lock_guard lock(mutex_);
    if (!change(view_)) return false;
    ++view_.version;
    now = view_;
  }
  for (const Listener& listener : listeners_) listener(now);
  return true;
}

SharedView SharedMonitor::share(DisplayService& displays, uint32_t monitor_id) {
  // Read before any lock: the display list is the system's, and slow.
  std::optional<DisplayId> display;
  std::optional<ScreenRect> rect;
  if (auto ids = read_display_list(displays); ids && monitor_id < ids->size()) {
    display = (*ids)[monitor_id];
    rect = to_rect(displays.bounds(*display));
  }
  SharedView answer;
  update([&](SharedView& v) {
    v.state = display ? ShareState::shared : ShareState::none;
    v.rect = rect;
    v.display = display;
    ++v.share;
    missing_since_.reset();
    answer = v;
    return true;
  });
  return answer;
}

void SharedMonitor::share_fixed(std::optional<ScreenRect> rect) {
  update([&](SharedView& v) {
    v.state = rect ? ShareState::shared : ShareState::none;
    v.rect = rect;
    v.display.reset();
    ++v.share;
    missing_since_.reset();
    return true;
  });
}

void SharedMonitor::clear() { share_fixed(std::nullopt); }

bool SharedMonitor::check(DisplayService& displays, Clock::time_point now) {
  const SharedView before = view();
  if (before.state != ShareState::shared || !before.display) return false;
  const DisplayId display = *before.display;
  auto ids = read_display_list(displays);
  // No answer from the system says nothing about the monitor.
  if (!ids) return false;
  std::optional<ScreenRect> rect;
  if (std::find(ids->begin(), ids->end(), display) != ids->end()) {
    rect = to_rect(displays.bounds(display));
    // A monitor that went away between the two calls reads as empty.
    if (rect->width == 0 || rect->height == 0) rect.reset();
  }
  return update([&](SharedView& v) {
    if (v.share != before.share || v.state != ShareState::shared) return false;  // replaced meanwhile
    if (rect) {
      missing_since_.reset();
      if (v.rect == rect) return false;
      v.rect = rect;
      return true;
    }
    if (!missing_since_) missing_since_ = now;
    if (now - *missing_since_ < kGoneAfter) return false;
    v.state = ShareState::gone;
    v.rect.reset();
    return true;
  });
}

SharedView SharedMonitor::view() const {
  std::lock_guard lock(mutex_);
  return view_;
}

MonitorWatch::MonitorWatch(SharedMonitor& monitor, DisplayService& displays, std::shared_ptr<Clock> clock)
    : monitor_(monitor), displays_(displays), clock_(std::move(clock)) {
  subscription_ = monitor_.subscribe([this](const SharedView&) {
    std::lock_guard lock(mutex_);
    ++shares_seen_;
    wake_.notify_all();
  });
  thread_ = std::thread([this] {
    name_this_thread("monitor-watch");
    run();
  });
}

MonitorWatch::~MonitorWatch() {
  subscription_ = {};
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
  }
  thread_.join();
}

void MonitorWatch::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const uint64_t seen = shares_seen_;
    lock.unlock();
    const SharedView view = monitor_.view();
    const bool following = view.state == ShareState::shared && view.display;
    if (following) monitor_.check(displays_, clock_->now());
    lock.lock();
    const Clock::time_point next = following ? clock_->now() + kMonitorCheckEvery : Clock::kNever;
    clock_->wait_until(lock, wake_, next, [&] { return stopping_ || shares_seen_ != seen; });
  }
}

}  // namespace palomir::capture
