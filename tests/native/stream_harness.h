#pragma once
// A command table with the stream commands over a fake capture backend, a
// fake page channel and a manually stepped stream clock, plus a reader of
// frame messages.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "capture/grabber_fake.h"
#include "input/input_target.h"
#include "commands/command_table.h"
#include "commands/commands_stream.h"
#include "stream/stream_session.h"
#include "stream_test_support.h"

namespace palomir::testing {

using capture::FakeCaptureBackend;
using capture::FakeClock;

// What one page channel received; outlives the channel itself.
class ChannelLog {
 public:
  struct Sent {
    std::vector<uint8_t> bytes;
    capture::Clock::time_point at;
  };
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  size_t count() const {
    std::lock_guard lock(mutex_);
    return sent_.size();
  }
  int attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  bool in_send() const {
    std::lock_guard lock(mutex_);
    return in_send_;
  }
  // Sends from the n-th on (counting from 1) are refused.
  void refuse_from(int n) {
    std::lock_guard lock(mutex_);
    refuse_from_ = n;
  }
  // While gated, a send blocks until open_gate().
  void gate() {
    std::lock_guard lock(mutex_);
    gated_ = true;
  }
  void open_gate() {
    std::lock_guard lock(mutex_);
    gated_ = false;
    changed_.notify_all();
  }

 private:
  friend class FakeChannel;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Sent> sent_;
  int attempts_ = 0;
  int refuse_from_ = 0;
  bool gated_ = false;
  bool in_send_ = false;
  bool closed_ = false;
};

class FakeChannel : public stream::FrameChannel {
 public:
  FakeChannel(std::shared_ptr<ChannelLog> log, std::shared_ptr<capture::Clock> clock)
      : log_(std::move(log)), clock_(std::move(clock)) {}
  ~FakeChannel() override {
    std::lock_guard lock(log_->mutex_);
    log_->closed_ = true;
  }
  bool send(std::span<const uint8_t> message) override {
    const auto at = clock_->now();
    std::unique_lock lock(log_->mutex_);
    const int n = ++log_->attempts_;
    log_->in_send_ = true;
    log_->changed_.wait(lock, [&] { return !log_->gated_; });
    log_->in_send_ = false;
    if (log_->refuse_from_ > 0 && n >= log_->refuse_from_) return false;
    log_->sent_.push_back({{message.begin(), message.end()}, at});
    return true;
  }

 private:
  std::shared_ptr<ChannelLog> log_;
  std::shared_ptr<capture::Clock> clock_;
};

// Hands each registered channel out once, so that the stream thread holds
// the only reference and its end closes the channel.
class OneShotChannels : public frame_channel::ChannelLookup {
 public:
  std::shared_ptr<stream::FrameChannel> find(uint64_t id) override {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(id);
    if (it == channels_.end()) return nullptr;
    auto channel = std::move(it->second);
    channels_.erase(it);
    return channel;
  }
  uint64_t add(std::shared_ptr<stream::FrameChannel> channel) {
    std::lock_guard lock(mutex_);
    channels_[++next_] = std::move(channel);
    return next_;
  }

 private:
  std::mutex mutex_;
  std::map<uint64_t, std::shared_ptr<stream::FrameChannel>> channels_;
  uint64_t next_ = 0;
};

// One frame message, read back.
struct Message {
  bool keyframe = false;
  uint32_t width = 0, height = 0;
  struct Tile {
    uint32_t x, y, w, h;
    std::vector<uint8_t> jpeg;
  };
  std::vector<Tile> tiles;

  static Message parse(const std::vector<uint8_t>& b) {
    const auto parsed = stream::testing::parse_message(b);
    EXPECT_TRUE(parsed) << "malformed frame message";
    Message m;
    if (!parsed) return m;
    EXPECT_EQ(parsed->version, 1);
    m.keyframe = parsed->keyframe == 1;
    m.width = parsed->width;
    m.height = parsed->height;
    for (const auto& t : parsed->tiles) m.tiles.push_back({t.rect.x, t.rect.y, t.rect.w, t.rect.h, t.jpeg});
    return m;
  }
};

// BGRX picture for the fake's 2x display of w x h points.
inline std::vector<uint8_t> picture(uint32_t w, uint32_t h, uint8_t shade) {
  std::vector<uint8_t> p(size_t(w) * 2 * 4 * h * 2);
  for (size_t i = 0; i < p.size(); i += 4) {
    const size_t pixel = i / 4;
    p[i] = uint8_t(shade + pixel % 7);
    p[i + 1] = uint8_t(shade * 3 + (pixel / 11) % 13);
    p[i + 2] = shade;
    p[i + 3] = 0;
  }
  return p;
}

struct StreamHarness {
  std::shared_ptr<FakeCaptureBackend> backend = std::make_shared<FakeCaptureBackend>();
  capture::FrameBuffer frames;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(FakeClock::Mode::manual);
  std::unique_ptr<stream::StreamSession> session =
      std::make_unique<stream::StreamSession>(frames, backend, clock);
  input::InputTarget target{session->monitor()};
  OneShotChannels channels;
  commands::CommandTable table{&channels};
  uint64_t run = 0;  // frame buffer generation of a run made with begin_run()
  std::vector<std::shared_ptr<ChannelLog>> logs;

  StreamHarness() { commands::register_stream_commands(table, *session); }
  ~StreamHarness() {
    // Every thread of the test ends before the next test starts.
    call("stop_stream");
    for (auto& log : logs) {
      for (int i = 0; i < 100000 && !log->closed(); ++i) {
        clock->wait_sleepers(1, [&] { return log->closed(); }, std::chrono::milliseconds(50));
        clock->step();
      }
      EXPECT_TRUE(log->closed());
    }
    session.reset();  // joins
    EXPECT_EQ(backend->open_grabbers(), 0);
  }

  stream::StreamControl control() const { return session->control(); }

  Result<Json> call(std::string_view name, Json args = Json::object()) { return table.dispatch(name, args); }

  // A capture run without a capture thread: the test stores the images.
  void begin_run(uint32_t monitor = 0) {
    frames.locked([&](capture::FrameState& s) {
      s.active = true;
      s.monitor = monitor;
      s.seq = 0;
      run = ++s.generation;
    });
  }
  void show(const std::vector<uint8_t>& pixels, uint32_t w, uint32_t h) {
    ASSERT_TRUE(frames.set_frame(run, pixels, w, h));
  }

  // attach_frame_channel with a new fake channel; returns what it receives.
  std::shared_ptr<ChannelLog> attach(std::function<void(ChannelLog&)> setup = {}) {
    auto log = std::make_shared<ChannelLog>();
    if (setup) setup(*log);
    const uint64_t id = channels.add(std::make_shared<FakeChannel>(log, clock));
    Json args = Json::object();
    args["channel"] = Json::object({{"__channel", id}});
    EXPECT_TRUE(call("attach_frame_channel", args));
    logs.push_back(log);
    return log;
  }

  Result<Json> ack(bool congested) { return call("frame_ack", Json::object({{"congested", congested}})); }

  // Lets the stream threads run from sleep to sleep until `done` holds
  // (checked while they sleep), `log` closes, or `max_steps` passed. When
  // no sleeper has a deadline, waits (in real time, bounded) for another
  // thread to wake one: a capture thread storing an image, say.
  bool run_until(const std::function<bool()>& done, const std::shared_ptr<ChannelLog>& log, int max_steps = 20000) {
    for (int i = 0; i < max_steps; ++i) {
      if (!clock->wait_sleepers(1, [&] { return log->closed(); })) return done();
      if (done()) return true;
      if (clock->step()) continue;
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!done() && !log->closed() && clock->sleepers() > 0) {
        if (std::chrono::steady_clock::now() > limit) return done();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    return done();
  }
  // Lets the threads take up to `n` more sleeps with deadlines.
  void run_steps(int n, const std::shared_ptr<ChannelLog>& log) {
    for (int i = 0; i < n; ++i) {
      if (!clock->wait_sleepers(1, [&] { return log->closed(); })) return;
      if (!clock->step()) return;
    }
  }
  // Waits until the stream thread sleeps (or `log` closed) without moving the time.
  void settle(const std::shared_ptr<ChannelLog>& log) {
    clock->wait_sleepers(1, [&] { return log->closed(); });
  }
};

}  // namespace palomir::testing
