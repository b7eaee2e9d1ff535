#include "stream/stream_session.h"

#include <algorithm>

#include "common/thread_name.h"
#include "stream/frame_message.h"
#include "stream/tile_streamer.h"

namespace palomir::stream {

using capture::Clock;

StreamSession::StreamSession(capture::FrameBuffer frames, std::shared_ptr<capture::CaptureBackend> backend,
                             std::shared_ptr<capture::Clock> clock, std::optional<unsigned> encode_helpers,
                             std::shared_ptr<capture::Clock> monitor_clock)
    : frames_(std::move(frames)),
      backend_(std::move(backend)),
      clock_(clock ? std::move(clock) : capture::steady_clock()),
      encode_helpers_(encode_helpers),
      watch_(std::make_unique<capture::MonitorWatch>(*monitor_, backend_->displays(),
                                                     monitor_clock ? std::move(monitor_clock)
                                                                   : capture::steady_clock())) {
  frames_.set_listener([this] {
    std::lock_guard lock(mutex_);
    ++frame_events_;
    wake_.notify_all();
  });
}

StreamSession::~StreamSession() {
  stop();
  {
    std::lock_guard lock(commands_);
    retired_captures_.clear();  // each joins its thread
    for (auto& stream : retired_streams_) stream->thread.join();
    retired_streams_.clear();
  }
  frames_.set_listener(nullptr);
}

void StreamSession::reap() {
  std::erase_if(retired_captures_, [](const auto& c) { return c->finished(); });
  std::erase_if(retired_streams_, [](const auto& s) {
    if (!s->finished.load()) return false;
    s->thread.join();
    return true;
  });
}

void StreamSession::start_capture(uint32_t monitor_id) {
  std::lock_guard commands(commands_);
  reap();
  monitor_->share(backend_->displays(), monitor_id);
  // The frame buffer's run number; the stream threads' numbers are control_'s.
  const std::optional<uint64_t> run = frames_.begin_run(monitor_id);
  if (!run) return;  // that monitor is being captured already
  // The earlier run is no longer current: it ends once woken.
  if (capture_) {
    capture_->interrupt();
    retired_captures_.push_back(std::move(capture_));
  }
  capture_ = std::make_unique<capture::CaptureThread>(frames_, backend_, monitor_id, *run, monitor_.get());
}

void StreamSession::attach(std::shared_ptr<FrameChannel> channel) {
  std::lock_guard commands(commands_);
  reap();
  uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    generation = ++control_.generation;
    control_.in_flight = 0;
    control_.congested = false;
    control_.keyframe_requested = true;
    wake_.notify_all();
  }
  if (stream_) retired_streams_.push_back(std::move(stream_));
  auto stream = std::make_unique<StreamThread>();
  StreamThread* self = stream.get();
  // A thread that cannot be created throws, which is fatal on purpose.
  stream->thread = std::thread([this, self, generation, channel = std::move(channel)]() mutable {
    name_this_thread("stream");
    stream_main(generation, std::move(channel));
    self->finished.store(true);
  });
  stream_ = std::move(stream);
}

// Returns at once: the threads see the raised generations, finish what they
// are doing (an encode at most; a send never waits for the page) and end;
// they are joined by a later command or the destructor.
void StreamSession::stop() {
  std::lock_guard commands(commands_);
  monitor_->clear();
  {
    std::lock_guard lock(mutex_);
    ++control_.generation;
    control_.in_flight = 0;
    wake_.notify_all();
  }
  frames_.stop();
  if (capture_) {
    capture_->interrupt();
    retired_captures_.push_back(std::move(capture_));
  }
  if (stream_) retired_streams_.push_back(std::move(stream_));
  reap();
}

void StreamSession::ack(bool congested) {
  std::lock_guard lock(mutex_);
  control_.acknowledge(congested);
  wake_.notify_all();
}

void StreamSession::request_keyframe() {
  std::lock_guard lock(mutex_);
  control_.keyframe_requested = true;
  wake_.notify_all();
}

StreamControl StreamSession::control() const {
  std::lock_guard lock(mutex_);
  return control_;
}

void StreamSession::stream_main(uint64_t generation, std::shared_ptr<FrameChannel> channel) {
  Clock& clock = *clock_;
  std::unique_lock lock(mutex_);
  auto current = [&] { return control_.generation == generation; };
  // The frame buffer is read without the session's lock held.
  auto capture_active = [&] {
    lock.unlock();
    const bool active = frames_.active();
    lock.lock();
    return active;
  };

  // Start-up: wait for the capture run to become active, at most kStartupWait.
  Clock::time_point last_send = clock.now();
  const Clock::time_point give_up = last_send + kStartupWait + Clock::duration(1);
  for (;;) {
    if (!current()) return;
    const uint64_t seen = frame_events_;
    if (capture_active()) break;
    if (clock.now() >= give_up) return;
    clock.wait_until(lock, wake_, give_up, [&] { return !current() || frame_events_ != seen; });
  }

  TileStreamer streamer = encode_helpers_ ? TileStreamer(*encode_helpers_) : TileStreamer();
  std::vector<uint8_t> image;  // the newest image read; only its changed parts are copied in
  std::vector<Tile> tiles;
  std::vector<Rect> rects;
  capture::Damage changed;
  uint64_t last_stamp = 0;  // the image in `image` that was last scanned; 0: none
  bool rescan = false;      // a key frame was asked for: scan that image again, whole

  for (;;) {
    if (!current()) return;
    const uint64_t seen = frame_events_;
    if (!capture_active() || !current()) return;

    // One frame in flight: wait for its acknowledgements, or give them up.
    if (control_.in_flight > 0) {
      const Clock::time_point timeout = last_send + kAckTimeout;
      if (clock.now() <= timeout) {
        clock.wait_until(lock, wake_, timeout + Clock::duration(1), [&] {
          return !current() || control_.in_flight == 0 || frame_events_ != seen;
        });
        continue;
      }
      control_.in_flight = 0;
    }

    const bool congested = control_.congested;
    if (control_.keyframe_requested) {
      control_.keyframe_requested = false;
      streamer.reset();
      rescan = true;
    }

    lock.unlock();
    const std::optional<capture::FrameInfo> info = frames_.copy_into(image, last_stamp, &changed);
    lock.lock();
    if (!info || (info->stamp == last_stamp && !rescan)) {
      // Nothing new: sleep until the frame buffer changes or a key frame is asked for.
      clock.wait_until(lock, wake_, Clock::kNever, [&] {
        return !current() || frame_events_ != seen || control_.keyframe_requested;
      });
      continue;
    }
    const uint32_t width = info->width, height = info->height;
    const bool whole = changed.whole() || rescan;
    last_stamp = info->stamp;
    rescan = false;
    if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide ||
        image.size() != uint64_t{width} * 4 * height) {
      continue;  // never sent; the next image is waited for
    }
    const int quality = congested ? kCongestedQuality : kQuality;

    lock.unlock();
    ScanResult scan;
    if (whole) {
      scan = streamer.scan(image, width, height);
    } else {
      rects.clear();
      for (const capture::PixelRect& r : changed.rects()) rects.push_back({r.x, r.y, r.w, r.h});
      scan = streamer.scan(image, width, height, rects);
    }
    tiles.clear();
    encode_rects(image, width * 4, scan.rects, quality, streamer, tiles);
    const std::vector<std::vector<uint8_t>> messages = pack_frame(tiles, width, height, scan.full_refresh);
    lock.lock();
    if (messages.empty()) continue;

    // Replaced or stopped while encoding: the count would land on the new stream's.
    if (!current()) return;
    control_.in_flight = static_cast<int64_t>(messages.size());
    last_send = clock.now();
    lock.unlock();
    for (const std::vector<uint8_t>& message : messages) {
      if (!channel->send(message)) {
        // Stops streaming until the page attaches a channel again; a newer
        // stream that replaced this one in the meantime is left running.
        lock.lock();
        if (current()) {
          ++control_.generation;
          wake_.notify_all();
        }
        return;
      }
    }
    lock.lock();
    if (congested) clock.wait_until(lock, wake_, clock.now() + kCongestionPause, [&] { return !current(); });
  }
}

}  // namespace palomir::stream
