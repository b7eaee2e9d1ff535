#pragma once
// A capture run: grabs one monitor into the frame buffer whenever it
// changed (at most once per kCaptureInterval), or every kCaptureInterval
// where the system cannot tell what changed, until the run is no longer
// current.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "capture/frame_buffer.h"
#include "capture/grabber.h"
#include "capture/shared_monitor.h"
#include "common/result.h"

namespace palomir::capture {

inline constexpr std::chrono::milliseconds kCaptureInterval{66};
inline constexpr std::chrono::milliseconds kCaptureRetry{200};
inline constexpr uint32_t kRelookupEvery = 20;  // failures in a row

inline constexpr char kPermissionHint[] = "capture: 화면을 못 잡았습니다(화면 기록 권한을 확인하세요).\n";
inline constexpr char kCaptureErrorPrefix[] = "capture error: ";

inline constexpr char kMonitorMissing[] = "모니터를 찾을 수 없습니다.";

// The grab loop. Success when the run was ended from outside (stop, or a
// newer begin_run); an error text when the monitor cannot be found, at the
// start or, with `monitor`, once that says the shared monitor is gone. A
// change of `monitor`'s rectangle makes the next image a whole read.
Result<void> run_capture(FrameBuffer& frames, CaptureBackend& backend, Grabber& grabber, uint32_t monitor_id,
                         uint64_t generation, const SharedMonitor* monitor = nullptr);

// One capture run on a thread of its own, joined by its owner. The run ends
// when the frame buffer's run moves on (stop, begin_run); an error that ends
// it is written to standard error and turns the run inactive.
class CaptureThread {
 public:
  // `monitor` (optional) must outlive the thread; the run reads the
  // monitor again whole when its rectangle changes, and ends when it is
  // gone.
  CaptureThread(FrameBuffer frames, std::shared_ptr<CaptureBackend> backend, uint32_t monitor_id,
                uint64_t generation, SharedMonitor* monitor = nullptr);
  // Interrupts and joins: end the run in the frame buffer first.
  ~CaptureThread();
  CaptureThread(const CaptureThread&) = delete;
  CaptureThread& operator=(const CaptureThread&) = delete;

  // Wakes the thread from a wait for changes so that it sees its run ended.
  void interrupt();
  bool finished() const { return finished_.load(); }

 private:
  std::mutex mutex_;
  std::shared_ptr<Grabber> grabber_;  // until the run ends; guarded by mutex_
  std::atomic<bool> finished_{false};
  SharedMonitor::Subscription layout_;  // wakes the thread when the monitor changes
  std::thread thread_;
};

}  // namespace palomir::capture
