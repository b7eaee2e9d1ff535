// The six streaming commands through the command table, with real capture
// threads on the fake backend and stream threads on a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "shell/stream_loop.h"
#include "stream_harness.h"

using namespace palomir;
using namespace palomir::testing;
using namespace std::chrono_literals;

namespace {

Json monitor(int64_t id) { return Json::object({{"monitorId", id}}); }

bool wait_for(const std::function<bool()>& done) {
  for (int i = 0; i < 50000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(200us);
  }
  return done();
}

capture::FrameState state_of(const capture::FrameBuffer& frames) {
  return frames.locked([](const capture::FrameState& s) { return s; });
}

// Displays: id 1 at (-64, 10), 64 x 32 points; id 2 at (0, 0), 48 x 16.
void two_displays(StreamHarness& h) {
  h.backend->with_displays([](capture::FakeDisplays& d) {
    d.displays = {{1, {-64, 10, 64, 32}, false}, {2, {0, 0, 48, 16}, true}};
    d.main = 2;
  });
}

}  // namespace

TEST(StreamCommands, RightAfterStartUp) {
  StreamHarness h;
  EXPECT_EQ(h.call("get_frame_metrics").value(), Json::parse("[0,0]"));
  EXPECT_EQ(h.call("stop_stream").value(), nullptr);
  EXPECT_FALSE(h.target.get());
  EXPECT_EQ(h.control->in_flight.load(), 0);
  EXPECT_FALSE(state_of(h.frames).active);
  EXPECT_EQ(state_of(h.frames).monitor, capture::kNoMonitor);
}

TEST(StreamCommands, StartCaptureSetsTheTargetAndCaptures) {
  StreamHarness h;
  two_displays(h);
  EXPECT_EQ(h.call("start_capture", monitor(0)).value(), nullptr);
  EXPECT_EQ(h.target.get(), (input::ScreenRect{-64, 10, 64, 32}));
  ASSERT_TRUE(wait_for([&] { return h.frames.size().width != 0; }));
  EXPECT_EQ(h.call("get_frame_metrics").value(), Json::parse("[64,32]"));

  // The same monitor again keeps the run but sets the target again.
  h.target.set(std::nullopt);
  const uint64_t generation = state_of(h.frames).generation;
  EXPECT_EQ(h.call("start_capture", monitor(0)).value(), nullptr);
  EXPECT_EQ(h.target.get(), (input::ScreenRect{-64, 10, 64, 32}));
  EXPECT_EQ(state_of(h.frames).generation, generation);

  EXPECT_EQ(h.call("start_capture", monitor(1)).value(), nullptr);
  EXPECT_EQ(h.target.get(), (input::ScreenRect{0, 0, 48, 16}));
  EXPECT_EQ(state_of(h.frames).monitor, 1u);
}

TEST(StreamCommands, StartCaptureOfAnUnknownMonitorResolvesAndFailsOnStandardError) {
  StreamHarness h;
  h.target.set(input::ScreenRect{1, 2, 3, 4});
  EXPECT_EQ(h.call("start_capture", monitor(4)).value(), nullptr);
  EXPECT_FALSE(h.target.get());
  ASSERT_TRUE(h.backend->wait_errors(1));
  EXPECT_EQ(h.backend->errors(), std::vector<std::string>{"capture error: 모니터를 찾을 수 없습니다.\n"});
  ASSERT_TRUE(wait_for([&] { return !h.frames.active(); }));
  EXPECT_EQ(state_of(h.frames).monitor, 4u);
}

TEST(StreamCommands, ArgumentErrorsChangeNothing) {
  StreamHarness h;
  h.target.set(input::ScreenRect{1, 2, 3, 4});
  for (const char* args : {R"({})", R"({"monitorId":-1})", R"({"monitorId":1.5})", R"({"monitorId":"0"})"}) {
    EXPECT_FALSE(h.call("start_capture", Json::parse(args))) << args;
  }
  EXPECT_EQ(h.target.get(), (input::ScreenRect{1, 2, 3, 4}));
  EXPECT_EQ(state_of(h.frames).generation, 0u);

  h.control->in_flight = 2;
  EXPECT_FALSE(h.call("frame_ack", Json::object()));
  EXPECT_FALSE(h.call("frame_ack", Json::parse(R"({"congested":"yes"})")));
  EXPECT_EQ(h.control->in_flight.load(), 2);

  EXPECT_FALSE(h.call("attach_frame_channel", Json::parse(R"({"channel":{"__channel":99}})")));
  EXPECT_FALSE(h.call("attach_frame_channel", Json::object()));
  EXPECT_EQ(h.control->generation.load(), 0u);
}

TEST(StreamCommands, FrameAckLowersInFlightButNeverBelowZero) {
  StreamHarness h;
  struct Case {
    int64_t before;
    bool congested;
    int64_t after;
  } cases[] = {{3, false, 2}, {1, true, 0}, {0, false, 0}, {0, true, 0}};
  for (const auto& c : cases) {
    h.control->in_flight = c.before;
    EXPECT_EQ(h.ack(c.congested).value(), nullptr);
    EXPECT_EQ(h.control->in_flight.load(), c.after) << c.before;
    EXPECT_EQ(h.control->congested.load(), c.congested);
  }
}

// Acknowledgements racing with the stream thread's stores: the counter
// never goes negative and the last stored count is never wiped by an ack
// that read an older value.
TEST(StreamCommands, FrameAckRacingWithNewCounts) {
  shell::StreamControl control;
  std::atomic<bool> stop{false};
  std::atomic<int> negative{0};
  std::thread watcher([&] {
    while (!stop) {
      if (control.in_flight.load() < 0) ++negative;
    }
  });
  std::vector<std::thread> ackers;
  for (int t = 0; t < 3; ++t) {
    ackers.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) shell::acknowledge_frame(control);
    });
  }
  for (int i = 0; i < 2000; ++i) control.in_flight.store(3);
  for (auto& t : ackers) t.join();
  // Every ack is done: from a count of 5, exactly 5 acks reach 0.
  control.in_flight.store(5);
  for (int i = 0; i < 4; ++i) shell::acknowledge_frame(control);
  EXPECT_EQ(control.in_flight.load(), 1);
  shell::acknowledge_frame(control);
  shell::acknowledge_frame(control);
  EXPECT_EQ(control.in_flight.load(), 0);
  stop = true;
  watcher.join();
  EXPECT_EQ(negative, 0);
}

TEST(StreamCommands, AttachResetsTheControlAndRequestsAKeyframe) {
  StreamHarness h;
  h.control->in_flight = 5;
  h.control->congested = true;
  h.control->generation = 7;
  auto log = h.attach();  // no capture yet: the thread waits
  EXPECT_EQ(h.control->generation.load(), 8u);
  EXPECT_EQ(h.control->in_flight.load(), 0);
  EXPECT_FALSE(h.control->congested.load());
  EXPECT_TRUE(h.control->keyframe_requested.load());
}

TEST(StreamCommands, RequestKeyframeSetsTheFlag) {
  StreamHarness h;
  EXPECT_EQ(h.call("request_keyframe").value(), nullptr);
  EXPECT_TRUE(h.control->keyframe_requested.load());
}

TEST(StreamCommands, CaptureThenStreamThenStopDuringTheWaitForAcks) {
  StreamHarness h;
  ASSERT_TRUE(h.call("start_capture", monitor(0)));
  auto log = h.attach();
  ASSERT_TRUE(h.run_until([&] { return log->count() == 1; }, log));
  const Message key = Message::parse(log->sent()[0].bytes);
  EXPECT_TRUE(key.keyframe);
  EXPECT_EQ(key.width, 64u);
  EXPECT_EQ(key.height, 32u);
  EXPECT_EQ(h.control->in_flight.load(), 1);  // waiting for the ack

  const uint64_t generation = h.control->generation.load();
  EXPECT_EQ(h.call("stop_stream").value(), nullptr);
  ASSERT_TRUE(h.run_until([&] { return log->closed(); }, log));
  EXPECT_TRUE(log->closed());
  EXPECT_EQ(h.control->generation.load(), generation + 1);
  EXPECT_EQ(h.control->in_flight.load(), 0);
  EXPECT_FALSE(h.target.get());
  EXPECT_FALSE(h.frames.active());
  EXPECT_EQ(state_of(h.frames).monitor, capture::kNoMonitor);
  EXPECT_EQ(h.call("get_frame_metrics").value(), Json::parse("[64,32]"));
  EXPECT_TRUE(h.backend->wait_idle());  // the capture thread ended too

  // A new run and a new stream start over with a full refresh.
  ASSERT_TRUE(h.call("start_capture", monitor(0)));
  auto next = h.attach();
  ASSERT_TRUE(h.run_until([&] { return next->count() == 1; }, next));
  EXPECT_TRUE(Message::parse(next->sent()[0].bytes).keyframe);
  EXPECT_EQ(log->count(), 1u);
}

TEST(StreamCommands, AttachBeforeStartCapture) {
  StreamHarness h;
  auto log = h.attach();
  h.run_steps(20, log);  // 400 ms of the start-up wait
  EXPECT_EQ(log->count(), 0u);
  ASSERT_TRUE(h.call("start_capture", monitor(0)));
  ASSERT_TRUE(h.run_until([&] { return log->count() == 1; }, log));
  EXPECT_TRUE(Message::parse(log->sent()[0].bytes).keyframe);
}

TEST(StreamCommands, StartCaptureAfterTheStartUpWaitStreamsNothing) {
  StreamHarness h;
  auto log = h.attach();
  ASSERT_TRUE(h.run_until([&] { return log->closed(); }, log));
  ASSERT_TRUE(h.call("start_capture", monitor(0)));
  ASSERT_TRUE(wait_for([&] { return h.frames.size().width != 0; }));
  EXPECT_EQ(log->count(), 0u);
}

TEST(StreamCommands, CaptureFailureEndsTheStream) {
  StreamHarness h;
  ASSERT_TRUE(h.call("start_capture", monitor(0)));
  auto log = h.attach();
  ASSERT_TRUE(h.run_until([&] { return log->count() == 1; }, log));
  ASSERT_TRUE(h.call("start_capture", monitor(3)));  // gone: the run fails
  ASSERT_TRUE(h.run_until([&] { return log->closed(); }, log));
  EXPECT_TRUE(log->closed());
  EXPECT_EQ(h.backend->errors(), std::vector<std::string>{"capture error: 모니터를 찾을 수 없습니다.\n"});
}
