#pragma once
// The one record of which monitor is being shared and where it is now, in
// global display points. Capture, input mapping and the overlay all read it;
// the stream session writes it (start_capture, stop_stream) and its monitor
// watch keeps the rectangle current when the display layout changes: a new
// mode or position, or another primary monitor, which moves the origin of
// global display points.
//
// A shared monitor that leaves the display list for longer than kGoneAfter
// is gone: the share of it is over (capture ends, input is refused) until
// the next start or stop, even if a monitor of that name comes back.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "capture/clock.h"
#include "capture/display_service.h"

namespace palomir::capture {

inline constexpr std::chrono::milliseconds kMonitorCheckEvery{250};
// Long enough to ride out a layout change that takes a monitor off and puts
// it back (a larger mode turns the CRTC off, grows the screen, turns it on).
inline constexpr std::chrono::milliseconds kGoneAfter{500};

enum class ShareState {
  none,    // nothing shared
  shared,  // `rect` is where the shared monitor is now
  gone,    // the shared monitor left the display list
};

struct SharedView {
  ShareState state = ShareState::none;
  std::optional<ScreenRect> rect;     // only while shared
  std::optional<DisplayId> display;   // the display followed; none for a fixed rectangle
  uint64_t share = 0;                 // raised by every share, clear and fixed rectangle
  uint64_t version = 0;               // raised by every change
  bool operator==(const SharedView&) const = default;
};

class SharedMonitor {
 public:
  using Listener = std::function<void(const SharedView&)>;

  // Removes its listener when destroyed; waits for a call of it in progress.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription();

   private:
    friend class SharedMonitor;
    Subscription(SharedMonitor* owner, std::list<Listener>::iterator it) : owner_(owner), it_(it) {}
    void reset();
    SharedMonitor* owner_ = nullptr;
    std::list<Listener>::iterator it_;
  };

  SharedMonitor() = default;
  SharedMonitor(const SharedMonitor&) = delete;
  SharedMonitor& operator=(const SharedMonitor&) = delete;

  // Shares the monitor that has `monitor_id` in the display list now and
  // follows its display from then on; nothing is shared when there is no
  // such monitor. Answers the new view.
  SharedView share(DisplayService& displays, uint32_t monitor_id);
  // Shares a fixed rectangle that follows no display (none: nothing shared).
  void share_fixed(std::optional<ScreenRect> rect);
  // Ends the share. Listeners are told even when nothing was shared.
  void clear();
  // One look at the display list: follows the shared display's rectangle,
  // and turns the share gone once the display has been missing for
  // kGoneAfter. Answers whether the view changed.
  bool check(DisplayService& displays, Clock::time_point now);

  SharedView view() const;

  // Called after every change, on the thread that made it, one call at a
  // time and in the order of the changes. A listener must not change the
  // monitor; reading it is fine.
  [[nodiscard]] Subscription subscribe(Listener listener);

 private:
  // Applies `change` to the state under the lock, then tells the listeners
  // when it answers true.
  template <class F>
  bool update(F&& change);

  std::mutex listeners_mutex_;  // taken before mutex_; held while listeners run
  std::list<Listener> listeners_;
  mutable std::mutex mutex_;
  SharedView view_;
  std::optional<Clock::time_point> missing_since_;
};

// Looks at the display list every kMonitorCheckEvery while a monitor is
// shared, on a thread of its own; sleeps without a deadline otherwise.
class MonitorWatch {
 public:
  MonitorWatch(SharedMonitor& monitor, DisplayService& displays, std::shared_ptr<Clock> clock);
  // Stops and joins the thread.
  ~MonitorWatch();
  MonitorWatch(const MonitorWatch&) = delete;
  MonitorWatch& operator=(const MonitorWatch&) = delete;

 private:
  void run();

  SharedMonitor& monitor_;
  DisplayService& displays_;
  const std::shared_ptr<Clock> clock_;
  std::mutex mutex_;
  std::condition_variable wake_;
  uint64_t shares_seen_ = 0;  // changes of the share, counted by the listener
  bool stopping_ = false;
  SharedMonitor::Subscription subscription_;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace palomir::capture
