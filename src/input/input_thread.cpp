#include "input/input_thread.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>

#include "common/thread_name.h"
#include "input/text.h"

namespace palomir::input {

std::size_t queued_bytes(const RemoteInputEvent& event) {
  return sizeof(RemoteInputEvent) + std::visit(
                                        [](const auto& e) -> std::size_t {
                                          using E = std::decay_t<decltype(e)>;
                                          if constexpr (std::is_base_of_v<MouseButtonEvent, E>) {
                                            return e.button.size();
                                          } else if constexpr (std::is_base_of_v<KeyEvent, E>) {
                                            return e.key.size() + e.code.size();
                                          } else if constexpr (std::is_same_v<E, Text>) {
                                            return e.text.size();
                                          } else {
                                            return 0;
                                          }
                                        },
                                        event);
}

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
    queued_bytes_ = 0;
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
  const std::size_t bytes = queued_bytes(event);
  const std::optional<Held> presses = pressed_by(event);
  const std::optional<Held> releases = released_by(event);
  std::stop_source arrivals;
  {
    std::lock_guard lock(mutex_);
    // A move behind a move: the earlier one would only be passed over.
    if (std::holds_alternative<MouseMove>(event) && !queue_.empty() &&
        std::holds_alternative<MouseMove>(queue_.back().event)) {
      queue_.back() = Item{std::move(event), target, 0, bytes};
      return {};
    }
    const bool full = queue_.size() >= kMaxQueuedEvents || queued_scalars_ + scalars > kMaxQueuedScalars ||
                      queued_bytes_ + bytes > kMaxQueuedBytes;
    const bool owed_release =
        releases && std::find(down_at_tail_.begin(), down_at_tail_.end(), *releases) != down_at_tail_.end();
    if (full && !owed_release) return fail(kBacklogError);
    if (presses && std::find(down_at_tail_.begin(), down_at_tail_.end(), *presses) == down_at_tail_.end()) {
      down_at_tail_.push_back(*presses);
    }
    if (releases) std::erase(down_at_tail_, *releases);
    queue_.push_back(Item{std::move(event), target, scalars, bytes});
    queued_scalars_ += scalars;
    queued_bytes_ += bytes;
    arrivals = arrivals_;
  }
  // The new event need not wait while typing's borrowings go back.
  arrivals.request_stop();
  wake_.notify_one();
  return {};
}

void InputThread::cancel() {
  std::stop_source cancelled;
  std::stop_source arrivals;
  {
    std::lock_guard lock(mutex_);
    queue_.clear();
    queued_scalars_ = 0;
    queued_bytes_ = 0;
    down_at_tail_.clear();
    release_pending_ = true;
    cancelled = std::exchange(stop_, std::stop_source());
    arrivals = arrivals_;
  }
  // What is held goes before the keymap is put back.
  cancelled.request_stop();
  arrivals.request_stop();
  wake_.notify_one();
}

bool InputThread::finish(std::chrono::milliseconds limit) {
  cancel();
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return idle() || stopping_; });
}

bool InputThread::idle() const { return queue_.empty() && !busy_ && !release_pending_ && typing_back_; }

void InputThread::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return idle() || stopping_; });
}

void InputThread::report(const std::string& error) {
  if (!on_failure_) return;
  try {
    on_failure_(error);
  } catch (...) {
    // Nobody to tell; the next event must still be posted.
  }
}

void InputThread::inject(Injector& injector, const Item& item, std::stop_token stop) {
  try {
    Result<void> done = injector.inject(item.event, item.target, stop);
    // An event cut short by the end of the session is not reported.
    if (!done && !stop.stop_requested()) report(done.error());
  } catch (...) {
    report(kInputBrokeError);
    // Whatever the event borrowed goes back before anything else is typed.
    (void)end_typing(std::stop_token());
  }
}

void InputThread::release(Injector& injector) {
  try {
    injector.release_held();
  } catch (...) {
    report(kInputBrokeError);
  }
}

bool InputThread::end_typing(std::stop_token interrupt) {
  try {
    return system_.end_typing(std::move(interrupt));
  } catch (...) {
    return true;  // tried; trying again would fail the same way
  }
}

void InputThread::run() {
  Injector injector(system_, displays_, own_pid_);
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || release_pending_ || !queue_.empty() || !typing_back_; });
    if (stopping_) break;
    busy_ = true;
    if (release_pending_) {
      release_pending_ = false;
      lock.unlock();
      release(injector);
      lock.lock();
      typing_back_ = false;  // and then the keymap, whatever is still out
    } else if (!queue_.empty()) {
      Item item = std::move(queue_.front());
      queue_.pop_front();
      queued_scalars_ -= item.scalars;
      queued_bytes_ -= item.bytes;
      typing_back_ = false;
      // Taken under the lock: a cancel from now on reaches this event.
      const std::stop_token stop = stop_.get_token();
      lock.unlock();
      inject(injector, item, stop);
      lock.lock();
    } else {
      // The queue ran empty: what typing borrowed goes back, unless new
      // input (or the end of the session) interrupts; then again later.
      arrivals_ = std::stop_source();
      const std::stop_token interrupt = arrivals_.get_token();
      lock.unlock();
      const bool back = end_typing(interrupt);
      lock.lock();
      typing_back_ = back;
    }
    busy_ = false;
    if (idle()) idle_.notify_all();
  }
  lock.unlock();
  // The agent is going: nothing stays pressed, the keymap goes back whole.
  release(injector);
  (void)end_typing(std::stop_token());
  lock.lock();
  busy_ = false;
  idle_.notify_all();
}

}  // namespace palomir::input
