// The six streaming commands through the command table, with real capture
// threads on the fake backend and stream threads on a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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
  EXPECT_EQ(h.control().in_flight, 0);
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

  ASSERT_TRUE(h.ack(true));
  const stream::StreamControl before = h.control();
  EXPECT_FALSE(h.call("frame_ack", Json::object()));
  EXPECT_FALSE(h.call("frame_ack", Json::parse(R"({"congested":"yes"})")));
  EXPECT_EQ(h.control(), before);

  EXPECT_FALSE(h.call("attach_frame_channel", Json::parse(R"({"channel":{"__channel":99}})")));
  EXPECT_FALSE(h.call("attach_frame_channel", Json::object()));
  EXPECT_EQ(h.control().generation, 0u);
}

TEST(StreamCommands, FrameAckLowersInFlightButNeverBelowZero) {
  struct Case {
    int64_t before;
    bool congested;
    int64_t after;
  } cases[] = {{3, false, 2}, {1, true, 0}, {0, false, 0}, {0, true, 0}};
  for (const auto& c : cases) {
    stream::StreamControl control;
    control.in_flight = c.before;
    control.congested = !c.congested;
    control.acknowledge(c.congested);
    EXPECT_EQ(control.in_flight, c.after) << c.before;
    EXPECT_EQ(control.congested, c.congested);
  }
  // Through the command: nothing in flight stays at 0 and the flag is kept.
  StreamHarness h;
  EXPECT_EQ(h.ack(true).value(), nullptr);
  EXPECT_EQ(h.control().in_flight, 0);
  EXPECT_TRUE(h.control().congested);
}

TEST(StreamCommands, AttachResetsTheControlAndRequestsAKeyframe) {
  StreamHarness h;
  // A key frame of three messages, one of them acknowledged as congested.
  constexpr uint32_t NW = 576, NH = 320;
  h.begin_run();
  h.show(stream::testing::noise_image(NW, NH, 1).px, NW, NH);
  auto first = h.attach();
  ASSERT_TRUE(h.run_until([&] { return first->count() >= 3 && h.clock->sleepers() > 0; }, first));
  ASSERT_TRUE(h.ack(true));
  const stream::StreamControl before = h.control();
  ASSERT_GE(before.in_flight, 2);
  ASSERT_TRUE(before.congested);
  ASSERT_FALSE(before.keyframe_requested);

  h.call("stop_stream");  // no capture now: the next thread waits for one
  auto log = h.attach();
  const stream::StreamControl after = h.control();
  EXPECT_EQ(after.generation, before.generation + 2);
  EXPECT_EQ(after.in_flight, 0);
  EXPECT_FALSE(after.congested);
  EXPECT_TRUE(after.keyframe_requested);
}

TEST(StreamCommands, RequestKeyframeSetsTheFlag) {
  StreamHarness h;
  EXPECT_EQ(h.call("request_keyframe").value(), nullptr);
  EXPECT_TRUE(h.control().keyframe_requested);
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
  EXPECT_EQ(h.control().in_flight, 1);  // waiting for the ack

  const uint64_t generation = h.control().generation;
  EXPECT_EQ(h.call("stop_stream").value(), nullptr);
  ASSERT_TRUE(h.run_until([&] { return log->closed(); }, log));
  EXPECT_TRUE(log->closed());
  EXPECT_EQ(h.control().generation, generation + 1);
  EXPECT_EQ(h.control().in_flight, 0);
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
  h.settle(log);
  h.clock->advance(400ms);  // into the start-up wait
  h.settle(log);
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

// stop_stream answers while the stream thread is stuck in a send; the
// thread ends on its own once the send returns.
TEST(StreamCommands, StopDoesNotWaitForTheStreamThread) {
  StreamHarness h;
  h.begin_run();
  h.show(stream::testing::noise_image(64, 32, 3).px, 64, 32);
  auto log = h.attach([](ChannelLog& l) { l.gate(); });
  ASSERT_TRUE(wait_for([&] { return log->in_send(); }));
  EXPECT_EQ(h.call("stop_stream").value(), nullptr);
  EXPECT_TRUE(log->in_send());  // still inside: stop did not wait for it
  EXPECT_FALSE(h.frames.active());
  log->open_gate();
  ASSERT_TRUE(h.run_until([&] { return log->closed(); }, log));
  EXPECT_EQ(log->count(), 1u);  // the message it was sending; nothing after
}

// With change tracking, a quiet screen leaves both threads asleep with no
// deadline; a change wakes them and only its cell is sent.
TEST(StreamCommands, AQuietScreenKeepsBothThreadsAsleep) {
  StreamHarness h;
  h.backend->with_displays([](capture::FakeDisplays& d) { d.displays[0].bounds = {0, 0, 200, 100}; });
  h.backend->track_changes(true);
  ASSERT_TRUE(h.call("start_capture", monitor(0)));
  auto log = h.attach();
  ASSERT_TRUE(h.run_until([&] { return log->count() == 1; }, log));
  ASSERT_TRUE(h.ack(false));
  h.settle(log);
  ASSERT_TRUE(h.backend->wait_change_waiters(1));

  const size_t sleeps = h.clock->sleeps().size();
  const uint64_t grabs = h.backend->grabs();
  const auto now = h.clock->now();
  h.clock->step();  // nothing has a deadline: the time stays
  h.settle(log);
  EXPECT_EQ(h.clock->now(), now);
  EXPECT_EQ(h.clock->sleeps().size(), sleeps);
  EXPECT_EQ(h.backend->grabs(), grabs);
  EXPECT_EQ(h.backend->rect_grabs(), 0u);
  EXPECT_EQ(log->count(), 1u);

  // A change at (130, 70) points: picture pixels (260, 140).
  auto picture = FakeCaptureBackend::pattern(1, 400, 200);
  for (uint32_t y = 140; y < 148; ++y) std::fill_n(&picture[(size_t(y) * 400 + 260) * 4], 32, uint8_t{255});
  h.backend->set_picture(1, picture);
  h.backend->damage(1, {130, 70, 4, 4});
  ASSERT_TRUE(wait_for([&] { return h.backend->rect_grabs() == 1; }));
  ASSERT_TRUE(h.run_until([&] { return log->count() == 2; }, log));
  const Message update = Message::parse(log->sent()[1].bytes);
  EXPECT_FALSE(update.keyframe);
  ASSERT_EQ(update.tiles.size(), 1u);
  EXPECT_EQ(update.tiles[0].x, 128u);
  EXPECT_EQ(update.tiles[0].y, 64u);
  EXPECT_EQ(update.tiles[0].w, 64u);
  EXPECT_EQ(update.tiles[0].h, 36u);
  EXPECT_EQ(h.backend->grabs(), grabs);  // read as a part, not whole
}
