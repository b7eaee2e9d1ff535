#pragma once
// Input's view of the shared monitor: where the supporter's coordinates
// land, in global display points. The record itself is the stream
// session's (capture::SharedMonitor), which follows the monitor when the
// display layout changes; this view only reads it, and tells input when the
// share ends so that nothing queued outlives it.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "capture/shared_monitor.h"
#include "common/result.h"

namespace palomir::input {

using ScreenRect = capture::ScreenRect;

inline constexpr const char* kMonitorGoneError =
    "공유하던 모니터가 연결 해제되어 입력을 보낼 수 없습니다. 공유를 다시 시작해 주세요.";

class InputTarget {
 public:
  // A view of `owner` (the stream session's record).
  explicit InputTarget(std::shared_ptr<capture::SharedMonitor> owner) : owner_(std::move(owner)) { subscribe(); }
  // With a record of its own, for users without a stream session (tests).
  InputTarget() : InputTarget(std::make_shared<capture::SharedMonitor>()) {}
  InputTarget(const InputTarget&) = delete;
  InputTarget& operator=(const InputTarget&) = delete;

  // The shared monitor's rectangle now; none while nothing is shared or the
  // shared monitor is gone.
  std::optional<ScreenRect> get() const { return owner_->view().rect; }
  // What an event is mapped on: the whole desktop (none) while nothing is
  // shared; refused while the shared monitor is gone.
  Result<std::optional<ScreenRect>> for_input() const {
    const capture::SharedView view = owner_->view();
    if (view.state == capture::ShareState::gone) return fail(kMonitorGoneError);
    return view.rect;
  }
  // Shares a fixed rectangle, or nothing.
  void set(std::optional<ScreenRect> rect) { owner_->share_fixed(rect); }

  // Runs whenever the share ends: emptied (also when it was empty already)
  // or its monitor gone. From the thread that ended it, with no lock of the
  // record held that reading it would need.
  void on_cleared(std::function<void()> listener) {
    std::lock_guard lock(cleared_mutex_);
    cleared_ = std::move(listener);
  }

  capture::SharedMonitor& owner() { return *owner_; }

 private:
  void subscribe() {
    subscription_ = owner_->subscribe([this](const capture::SharedView& view) {
      if (view.state == capture::ShareState::shared) return;
      std::lock_guard lock(cleared_mutex_);
      if (cleared_) cleared_();
    });
  }

  const std::shared_ptr<capture::SharedMonitor> owner_;
  std::mutex cleared_mutex_;
  std::function<void()> cleared_;
  capture::SharedMonitor::Subscription subscription_;  // last: goes first
};

}  // namespace palomir::input
