// The stream thread against a fake page channel, stepped sleep by sleep on
// a manual clock. The capture run is faked: the test stores the images.
#include <gtest/gtest.h>

#include <algorithm>

#include "stream_harness.h"

using namespace palomir;
using namespace palomir::testing;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t W = 200, H = 120;

std::vector<uint8_t> screen(uint8_t shade) {
  std::vector<uint8_t> p(size_t(W) * 4 * H);
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x) {
      uint8_t* px = &p[(size_t(y) * W + x) * 4];
      px[0] = uint8_t(shade + x);
      px[1] = uint8_t(shade + y);
      px[2] = uint8_t(x ^ y);
      px[3] = 0;
    }
  return p;
}

// The same screen with a 20 x 20 square at (x, y) painted over.
std::vector<uint8_t> with_square(std::vector<uint8_t> p, uint32_t x, uint32_t y, uint8_t value) {
  for (uint32_t j = y; j < y + 20; ++j)
    for (uint32_t i = x; i < x + 20; ++i) std::fill_n(&p[(size_t(j) * W + i) * 4], 3, value);
  return p;
}

Message message(const std::shared_ptr<ChannelLog>& log, size_t i) { return Message::parse(log->sent().at(i).bytes); }

// Every pixel of the image is covered by exactly one tile of the messages.
void expect_covers_image_once(const std::vector<Message>& messages, uint32_t w, uint32_t h) {
  std::vector<int> cover(size_t(w) * h, 0);
  for (const auto& m : messages)
    for (const auto& t : m.tiles)
      for (uint32_t y = t.y; y < t.y + t.h; ++y)
        for (uint32_t x = t.x; x < t.x + t.w; ++x) ++cover.at(size_t(y) * w + x);
  EXPECT_TRUE(std::all_of(cover.begin(), cover.end(), [](int c) { return c == 1; }));
}

int quant_of(const Message& m) { return stream::testing::read_layout(m.tiles.at(0).jpeg).luma_dc_quant; }

}  // namespace

TEST(StreamLoop, FirstFrameIsAKeyframeOfTheWholeImage) {
  StreamHarness h;
  h.begin_run();
  h.show(screen(10), W, H);
  auto log = h.attach();
  ASSERT_TRUE(h.run_until([&] { return log->count() == 1; }, log));
  const Message m = message(log, 0);
  EXPECT_TRUE(m.keyframe);
  EXPECT_EQ(m.width, W);
  EXPECT_EQ(m.height, H);
  expect_covers_image_once({m}, W, H);
  EXPECT_EQ(quant_of(m), stream::testing::quant_for_quality(62));
  EXPECT_EQ(h.control().in_flight, 1);
  EXPECT_FALSE(h.control().keyframe_requested);
}

TEST(StreamLoop, OneFrameInFlightUntilItIsAcknowledged) {
  StreamHarness h;
  h.begin_run();
  h.show(screen(10), W, H);
  auto log = h.attach();
  ASSERT_TRUE(h.run_until([&] { return log->count() == 1; }, log));

  h.show(with_square(screen(10), 70, 70, 255), W, H);
  h.settle(log);
  h.clock->advance(400ms);  // still waiting
  h.settle(log);
  EXPECT_EQ(log->count(), 1u);
  EXPECT_EQ(h.control().in_flight, 1);

  ASSERT_TRUE(h.ack(false));
  ASSERT_TRUE(h.run_until([&] { return log->count() == 2; }, log));
  const auto sent = log->sent();
  EXPECT_LT(sent[1].at - sent[0].at, 600ms);  // released by the ack, not the timeout
  const Message update = message(log, 1);
  EXPECT_FALSE(update.keyframe);
  ASSERT_EQ(update.tiles.size(), 1u);  // the one changed cell
  EXPECT_EQ(update.tiles[0].x, 64u);
  EXPECT_EQ(update.tiles[0].y, 64u);
  EXPECT_EQ(h.control().in_flight, 1);
}

TEST(StreamLoop, WithoutAcknowledgementsOneFramePer600Milliseconds) {
  StreamHarness h;
  h.begin_run();
  h.show(screen(10), W, H);
  auto log = h.attach();
  for (size_t frame = 1; frame <= 3; ++frame) {
    ASSERT_TRUE(h.run_until([&] { return log->count() == frame; }, log));
    h.show(with_square(screen(10), 10 * uint32_t(frame), 0, uint8_t(frame * 50)), W, H);
  }
  const auto sent = log->sent();
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_GT(sent[i].at - sent[i - 1].at, 600ms);
    EXPECT_LE(sent[i].at - sent[i - 1].at, 610ms);
  }
}

TEST(StreamLoop, EveryMessageOfAFrameNeedsItsAcknowledgement) {
  StreamHarness h;
  // Noise does not compress: the key frame takes several messages.
  constexpr uint32_t NW = 576, NH = 320;  // three messages at quality 62
  const std::vector<uint8_t> first = stream::testing::noise_image(NW, NH, 1).px;
  h.begin_run();
  h.show(first, NW, NH);
  auto log = h.attach();
  ASSERT_TRUE(h.run_until([&] { return log->count() > 0 && h.clock->sleepers() > 0; }, log));
  const int64_t n = int64_t(log->count());
  ASSERT_GE(n, 3);
  EXPECT_EQ(h.control().in_flight, n);
  std::vector<Message> key;
  for (int64_t i = 0; i < n; ++i) key.push_back(message(log, size_t(i)));
  expect_covers_image_once(key, NW, NH);
  for (const auto& m : key) EXPECT_TRUE(m.keyframe);
  for (const auto& sent : log->sent()) EXPECT_LE(sent.bytes.size(), 98304u);

  std::vector<uint8_t> changed = first;
  changed[0] ^= 0xff;
  h.show(changed, NW, NH);
  for (int64_t i = 1; i < n; ++i) ASSERT_TRUE(h.ack(false));
  h.settle(log);
  EXPECT_EQ(int64_t(log->count()), n);  // one acknowledgement still missing
  EXPECT_EQ(h.control().in_flight, 1);

  ASSERT_TRUE(h.ack(false));
  ASSERT_TRUE(h.run_until([&] { return int64_t(log->count()) == n + 1; }, log));
  EXPECT_FALSE(message(log, size_t(n)).keyframe);
  EXPECT_EQ(h.control().in_flight, 1);
  ASSERT_TRUE(h.ack(false));
  ASSERT_TRUE(h.ack(false));  // one too many: stays at 0
  EXPECT_EQ(h.control().in_flight, 0);
}

TEST(StreamLoop, CongestionLowersTheQualityAndPausesUntilItClears) {
  StreamHarness h;
  h.begin_run();
  h.show(screen(10), W, H);
  auto log = h.attach();
  ASSERT_TRUE(h.run_until([&] { return log->count() == 1; }, log));
  EXPECT_EQ(quant_of(message(log, 0)), stream::testing::quant_for_quality(62));
  auto pauses = [&] {
    const auto s = h.clock->sleeps();
    return std::count(s.begin(), s.end(), std::chrono::duration_cast<capture::Clock::duration>(60ms));
  };
  EXPECT_EQ(pauses(), 0);

  ASSERT_TRUE(h.ack(true));
  h.show(with_square(screen(10), 0, 0, 200), W, H);
  ASSERT_TRUE(h.run_until([&] { return log->count() == 2; }, log));
  EXPECT_EQ(quant_of(message(log, 1)), stream::testing::quant_for_quality(42));
  EXPECT_TRUE(h.control().congested);
  h.run_steps(3, log);
  EXPECT_EQ(pauses(), 1);  // after the congested frame

  ASSERT_TRUE(h.ack(false));
  h.show(with_square(screen(10), 100, 0, 100), W, H);
  ASSERT_TRUE(h.run_until([&] { return log->count() == 3; }, log));
  EXPECT_EQ(quant_of(message(log, 2)), stream::testing::quant_for_quality(62));
  h.run_steps(3, log);
  EXPECT_EQ(pauses(), 1);
}

TEST(StreamLoop, KeyframeRequestResendsAnUnchangedImage) {
  StreamHarness h;
  h.begin_run();
  h.show(screen(10), W, H);
  auto log = h.attach();
  ASSERT_TRUE(h.run_until([&] { return log->count() == 1; }, log));
  ASSERT_TRUE(h.ack(false));
  h.run_steps(100, log);
  EXPECT_EQ(log->count(), 1u);  // nothing new captured, nothing sent

  ASSERT_TRUE(h.call("request_keyframe"));
  ASSERT_TRUE(h.run_until([&] { return log->count() == 2; }, log));
  const Message again = message(log, 1);
  EXPECT_TRUE(again.keyframe);
  expect_covers_image_once({again}, W, H);
  EXPECT_EQ(again.tiles.at(0).jpeg, message(log, 0).tiles.at(0).jpeg);
  EXPECT_FALSE(h.control().keyframe_requested);  // consumed once
}

TEST(StreamLoop, RefusedSendEndsTheThreadAndRaisesTheGeneration) {
  StreamHarness h;
  h.begin_run();
  h.show(screen(10), W, H);
  const uint64_t generation = h.control().generation + 1;  // the new thread's
  auto log = h.attach([](ChannelLog& l) { l.refuse_from(1); });
  ASSERT_TRUE(h.run_until([&] { return log->closed(); }, log));
  EXPECT_TRUE(log->closed());
  EXPECT_EQ(h.control().generation, generation + 1);
  EXPECT_EQ(log->attempts(), 1);
  EXPECT_EQ(log->count(), 0u);
  EXPECT_TRUE(h.frames.active());  // capture goes on
}

TEST(StreamLoop, RefusedMessageDropsTheRestOfTheFrame) {
  StreamHarness h;
  constexpr uint32_t NW = 576, NH = 320;  // three messages at quality 62
  h.begin_run();
  h.show(stream::testing::noise_image(NW, NH, 2).px, NW, NH);
  auto log = h.attach([](ChannelLog& l) { l.refuse_from(2); });
  ASSERT_TRUE(h.run_until([&] { return log->closed(); }, log));
  EXPECT_EQ(log->attempts(), 2);
  EXPECT_EQ(log->count(), 1u);
}

TEST(StreamLoop, AReplacedThreadsRefusedSendLeavesTheNewStreamRunning) {
  StreamHarness h;
  h.begin_run();
  h.show(screen(10), W, H);
  auto old_log = h.attach([](ChannelLog& l) {
    l.gate();
    l.refuse_from(1);
  });
  for (int i = 0; i < 100000 && !old_log->in_send(); ++i) std::this_thread::sleep_for(50us);
  ASSERT_TRUE(old_log->in_send());
  auto log = h.attach();
  const uint64_t generation = h.control().generation;
  old_log->open_gate();  // the old page is gone: its send fails now
  ASSERT_TRUE(h.run_until([&] { return log->count() == 1 && old_log->closed(); }, log));
  EXPECT_EQ(h.control().generation, generation);
  EXPECT_TRUE(message(log, 0).keyframe);
}

TEST(StreamLoop, SecondAttachLeavesOnlyTheSecondStream) {
  StreamHarness h;
  h.begin_run();
  h.show(screen(10), W, H);
  auto first = h.attach();
  ASSERT_TRUE(h.run_until([&] { return first->count() == 1; }, first));
  auto second = h.attach();
  ASSERT_TRUE(h.run_until([&] { return second->count() == 1 && first->closed(); }, second));
  EXPECT_TRUE(message(second, 0).keyframe);
  expect_covers_image_once({message(second, 0)}, W, H);

  ASSERT_TRUE(h.ack(false));
  h.show(with_square(screen(10), 0, 100, 0), W, H);
  ASSERT_TRUE(h.run_until([&] { return second->count() == 2; }, second));
  EXPECT_FALSE(message(second, 1).keyframe);
  EXPECT_EQ(first->count(), 1u);
}

TEST(StreamLoop, WaitsForCaptureToStart) {
  StreamHarness h;
  const auto started = h.clock->now();
  auto log = h.attach();
  h.settle(log);
  h.clock->advance(4s);
  h.settle(log);
  EXPECT_EQ(log->count(), 0u);
  // One wait for the whole start-up time, not a poll.
  EXPECT_EQ(h.clock->sleeps().size(), 1u);
  h.begin_run();
  h.show(screen(10), W, H);  // wakes the thread at once
  ASSERT_TRUE(h.run_until([&] { return log->count() == 1; }, log));
  EXPECT_TRUE(message(log, 0).keyframe);
  EXPECT_EQ(log->sent()[0].at - started, 4s);
}

TEST(StreamLoop, GivesUpWhenCaptureDoesNotStartWithinFiveSeconds) {
  StreamHarness h;
  const auto started = h.clock->now();
  auto log = h.attach();
  ASSERT_TRUE(h.run_until([&] { return log->closed(); }, log));
  EXPECT_GE(h.clock->now() - started, 5s);
  EXPECT_LE(h.clock->now() - started, 5s + 40ms);
  h.begin_run();
  h.show(screen(10), W, H);
  EXPECT_EQ(log->count(), 0u);
}

TEST(StreamLoop, EndsWhenCaptureTurnsInactive) {
  StreamHarness h;
  h.begin_run();
  h.show(screen(10), W, H);
  auto log = h.attach();
  ASSERT_TRUE(h.run_until([&] { return log->count() == 1; }, log));
  const uint64_t generation = h.control().generation;
  h.frames.finish_run(h.run);  // capture failed
  ASSERT_TRUE(h.run_until([&] { return log->closed(); }, log));
  EXPECT_EQ(h.control().generation, generation);
}

TEST(StreamLoop, SkipsImagesOfUnusableSize) {
  StreamHarness h;
  h.begin_run();
  h.show(std::vector<uint8_t>(65536 * 4, 9), 65536, 1);
  auto log = h.attach();
  h.run_steps(50, log);
  EXPECT_EQ(log->count(), 0u);
  h.show(screen(10), W, H);
  ASSERT_TRUE(h.run_until([&] { return log->count() == 1; }, log));
  EXPECT_EQ(message(log, 0).width, W);
}
