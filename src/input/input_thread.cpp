#include "input/input_thread.h"

#include <utility>
#include <variant>

#include "common/thread_name.h"
#include "input/injector.h"
#include "input/text.h"

namespace palomir::input {

InputThread::InputThread(InputSystem& system, capture::DisplayService& displays, int64_t own_pid,
                         FailureHandler on_failure)
    : system_(system), displays_(displays), own_pid_(own_pid), on_failure_(std::move(on_failure)) {
  thread_ = std::thread([this] {
    name_this_thread("input");
    run();
  });
}

InputThread::~InputThread() {
  std::stop_source stopping;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
    queued_scalars_ = 0;
    stopping = std::exchange(stop_, std::stop_source());
  }
  stopping.request_stop();
  wake_.notify_all();
  thread_.join();
}

Result<void> InputThread::post(RemoteInputEvent event, std::optional<ScreenRect> target) {
  std::size_t scalars = 0;
  if (const Text* text = std::get_if<Text>(&event)) {
    scalars = utf8_scalars(text->text).size();
    if (scalars > kMaxTextScalars) return fail(kTextTooLongError);
  }
  std::stop_source arrivals;
  {
    std::lock_guard lock(mutex_);
    // A move behind a move: the earlier one would only be passed over.
    if (std::holds_alternative<MouseMove>(event) && !queue_.empty() &&
        std::holds_alternative<MouseMove>(queue_.back().event)) {
      queue_.back() = Item{std::move(event), target, 0};
      return {};
    }
    if (queue_.size() >= kMaxQueuedEvents || queued_scalars_ + scalars > kMaxQueuedScalars) {
      return fail(kBacklogError);
    }
    queue_.push_back(Item{std::move(event), target, scalars});
    queued_scalars_ += scalars;
    arrivals = arrivals_;
  }
  // The new event need not wait while typing's borrowings go back.
  arrivals.request_stop();
  wake_.notify_one();
  return {};
}

void InputThread::cancel() {
  std::stop_source cancelled;
  {
    std::lock_guard lock(mutex_);
    queue_.clear();
    queued_scalars_ = 0;
    cancelled = std::exchange(stop_, std::stop_source());
    if (!busy_) idle_.notify_all();
  }
  cancelled.request_stop();
}

void InputThread::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return (queue_.empty() && !busy_) || stopping_; });
}

void InputThread::run() {
  Injector injector(system_, displays_, own_pid_);
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) break;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    queued_scalars_ -= item.scalars;
    busy_ = true;
    // Taken under the lock: a cancel from now on reaches this event.
    const std::stop_token stop = stop_.get_token();
    lock.unlock();

    Result<void> done = injector.inject(item.event, item.target, stop);
    // An event cut short by the end of the session is not reported.
    if (!done && !stop.stop_requested() && on_failure_) on_failure_(done.error());

    lock.lock();
    if (queue_.empty()) {
      // Still busy meanwhile: idle means the keymap is back as it was.
      arrivals_ = std::stop_source();
      const std::stop_token interrupt = arrivals_.get_token();
      lock.unlock();
      system_.end_typing(interrupt);
      lock.lock();
    }
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
  lock.unlock();
  system_.end_typing(std::stop_token());
  lock.lock();
  busy_ = false;
  idle_.notify_all();
}

}  // namespace palomir::input
