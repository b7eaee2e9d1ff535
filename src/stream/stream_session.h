#pragma once
// One screen-sharing session: the capture run of the shared monitor, the
// stream thread that turns its images into frame messages of changed JPEG
// tiles, and the flow-control state behind start_capture / attach / ack /
// request_keyframe / stop. The session owns both threads and joins them.
// The stream thread sleeps on the session's condition variable until there
// is a new image, an acknowledgement, a request, a stop or a deadline.
// The session also owns the record of the shared monitor, which its monitor
// watch keeps current while the display layout changes; input and the
// overlay read it there.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "capture/capture_loop.h"
#include "capture/clock.h"
#include "capture/frame_buffer.h"
#include "capture/grabber.h"
#include "capture/shared_monitor.h"
#include "stream/frame_channel.h"

namespace palomir::stream {

inline constexpr std::chrono::seconds kStartupWait{5};
inline constexpr std::chrono::milliseconds kAckTimeout{600};
inline constexpr std::chrono::milliseconds kCongestionPause{60};
inline constexpr int kQuality = 62;
inline constexpr int kCongestedQuality = 42;

// Guarded by the session's mutex.
struct StreamControl {
  // The current stream thread's number (not the frame buffer's run number):
  // raised by attach, stop and a refused send; a stream thread whose number
  // it no longer is ends at its next step.
  uint64_t generation = 0;
  int64_t in_flight = 0;  // messages of the last frame not yet acknowledged
  bool congested = false;  // as the last acknowledgement said
  bool keyframe_requested = false;

  // One message acknowledged: one less in flight, never below 0.
  void acknowledge(bool congested_now) {
    congested = congested_now;
    if (in_flight > 0) --in_flight;
  }
  bool operator==(const StreamControl&) const = default;
};

class StreamSession {
 public:
  // `clock` paces the stream thread (null: the system's). `encode_helpers`:
  // threads that help each stream thread scan and encode (none: the default
  // of the tile encoder). `monitor_clock` paces the monitor watch (null:
  // the system's).
  StreamSession(capture::FrameBuffer frames, std::shared_ptr<capture::CaptureBackend> backend,
                std::shared_ptr<capture::Clock> clock = nullptr,
                std::optional<unsigned> encode_helpers = std::nullopt,
                std::shared_ptr<capture::Clock> monitor_clock = nullptr);
  // Stops and joins every thread.
  ~StreamSession();
  StreamSession(const StreamSession&) = delete;
  StreamSession& operator=(const StreamSession&) = delete;

  // start_capture, attach and stop are called from one thread at a time
  // (the command thread); ack and request_keyframe from any thread. None of
  // them waits for a thread to finish its work.

  // Shares `monitor_id` (the monitor with that id now, or none) and starts
  // capturing it, unless it is being captured already.
  void start_capture(uint32_t monitor_id);
  // A new stream thread on `channel`, replacing any earlier one; its first
  // frame is a full refresh.
  void attach(std::shared_ptr<FrameChannel> channel);
  // Ends the share (input first, through the monitor's listeners), then
  // streaming and capturing.
  void stop();
  void ack(bool congested);
  void request_keyframe();

  StreamControl control() const;
  const capture::FrameBuffer& frames() const { return frames_; }
  capture::CaptureBackend& backend() const { return *backend_; }
  // Which monitor is shared and where it is.
  const std::shared_ptr<capture::SharedMonitor>& monitor() const { return monitor_; }

 private:
  struct StreamThread {
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  void stream_main(uint64_t generation, std::shared_ptr<FrameChannel> channel);
  // Joins retired threads that have finished; the others stay for later.
  void reap();

  const capture::FrameBuffer frames_;
  const std::shared_ptr<capture::CaptureBackend> backend_;
  const std::shared_ptr<capture::Clock> clock_;
  const std::optional<unsigned> encode_helpers_;

  std::mutex commands_;  // one command at a time; taken before the others
  // Before the threads that read it; its readers may keep it longer.
  const std::shared_ptr<capture::SharedMonitor> monitor_ = std::make_shared<capture::SharedMonitor>();
  std::unique_ptr<capture::MonitorWatch> watch_;
  std::unique_ptr<capture::CaptureThread> capture_;
  std::unique_ptr<StreamThread> stream_;
  std::vector<std::unique_ptr<capture::CaptureThread>> retired_captures_;
  std::vector<std::unique_ptr<StreamThread>> retired_streams_;

  mutable std::mutex mutex_;  // never held while the frame buffer's is
  std::condition_variable wake_;
  StreamControl control_;
  uint64_t frame_events_ = 0;  // changes of the frame buffer, counted by its listener
};

}  // namespace palomir::stream
