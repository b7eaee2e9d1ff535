#pragma once
// Posts the supporter's input on a thread of its own, one event at a time in
// the order the events were queued. Typing a text waits for other X clients
// between keymap changes; done on the shell's main thread, that held every
// command back for as long as the text took, the customer's "즉시 종료"
// included.
//
// The command that queues an event answers at once, so a failure found
// while posting cannot be its answer: it goes to the failure handler, which
// the shell turns into an event for the main page.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "capture/display_service.h"
#include "common/result.h"
#include "input/injector.h"
#include "input/input_system.h"
#include "input/input_target.h"
#include "input/remote_event.h"

namespace palomir::input {

// One "text" event carries at most this many characters (Unicode scalar
// values). A longer text is refused as a whole with kTextTooLongError and
// nothing of it is typed, so the supporter knows to send it in parts.
inline constexpr std::size_t kMaxTextScalars = 10000;
// What may wait behind the event being posted: characters of queued texts,
// events of any kind (consecutive pointer moves count as one: only the
// newest of a run is kept), and the bytes they take. Beyond any of them,
// events are refused with kBacklogError until the queue drains; except a
// release of a button or key that the queue, once posted, leaves pressed:
// refusing that would leave it down on the customer's desktop. There is at
// most one such release per button and key, so the excess stays small.
inline constexpr std::size_t kMaxQueuedScalars = 2 * kMaxTextScalars;
inline constexpr std::size_t kMaxQueuedEvents = 4096;
inline constexpr std::size_t kMaxQueuedBytes = std::size_t{1} << 20;

inline constexpr const char* kTextTooLongError = "보낸 텍스트가 너무 깁니다. 한 번에 10000자까지 입력할 수 있습니다.";
inline constexpr const char* kBacklogError = "입력이 너무 많이 밀려 있습니다. 앞의 입력이 끝난 뒤 다시 보내 주세요.";
// An event whose posting broke in an unforeseen way; the thread goes on.
inline constexpr const char* kInputBrokeError = "이 입력을 처리하지 못했습니다. 다시 보내 주세요.";

// What one queued event counts for against kMaxQueuedBytes.
std::size_t queued_bytes(const RemoteInputEvent& event);

class InputThread {
 public:
  // Called on the input thread with the error text of an event that failed.
  using FailureHandler = std::function<void(const std::string& error)>;

  // `own_pid` is the agent's process: presses and scrolls over its windows
  // are dropped.
  InputThread(InputSystem& system, capture::DisplayService& displays, int64_t own_pid, FailureHandler on_failure);
  // Drops what is queued, stops the event in progress and joins the thread.
  ~InputThread();
  InputThread(const InputThread&) = delete;
  InputThread& operator=(const InputThread&) = delete;

  // Queues one event with its copy of the target rectangle. Refused (nothing
  // queued) when a text is too long or the queue is full.
  Result<void> post(RemoteInputEvent event, std::optional<ScreenRect> target);

  // Ends the session's input: queued events are dropped, the one being
  // posted stops at its next key, then every button and key the supporter
  // left pressed is released (newest first) and the keymap put back.
  // Returns at once.
  void cancel();

  // cancel, then blocks until what was held is released and the keymap is
  // back, or `limit` has passed: for leaving the process without ending it
  // (a restart replaces the image; no destructor runs). False on time-out.
  bool finish(std::chrono::milliseconds limit);

  // Blocks until nothing is queued or being posted, nothing waits to be
  // released and the keymap is back (tests and benchmarks).
  void wait_idle();

 private:
  struct Item {
    RemoteInputEvent event;
    std::optional<ScreenRect> target;
    std::size_t scalars = 0;
    std::size_t bytes = 0;
  };

  void run();
  bool idle() const;  // with mutex_ held
  // The guarded calls into the injector and the system: a failure of one
  // event never ends the thread.
  void inject(Injector& injector, const Item& item, std::stop_token stop);
  void release(Injector& injector);
  bool end_typing(std::stop_token interrupt);
  void report(const std::string& error);

  InputSystem& system_;
  capture::DisplayService& displays_;
  int64_t own_pid_;
  FailureHandler on_failure_;

  std::mutex mutex_;
  std::condition_variable wake_;  // something queued, or stopping
  std::condition_variable idle_;  // queue empty and nothing in progress
  std::deque<Item> queue_;
  std::size_t queued_scalars_ = 0;
  std::size_t queued_bytes_ = 0;
  // What is down once every queued event is posted: a release of one of
  // these is never refused.
  std::vector<Held> down_at_tail_;
  bool busy_ = false;
  bool stopping_ = false;
  bool release_pending_ = false;  // cancelled: let go of what is held
  bool typing_back_ = true;       // nothing borrowed for typing stays out
  // Stops the event in progress; replaced by a fresh one at every cancel.
  std::stop_source stop_;
  // Stops end_typing when new input arrives; replaced before every call.
  std::stop_source arrivals_;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace palomir::input
