#include <gtest/gtest.h>

#include <chrono>

#include "capture/capture_loop.h"
#include "capture/frame_buffer.h"
#include "capture/grabber_fake.h"

using namespace palomir;
using namespace std::chrono_literals;
using capture::Clock;
using capture::FakeCaptureBackend;
using capture::FrameBuffer;

namespace {

const std::string kHint = "capture: 화면을 못 잡았습니다(화면 기록 권한을 확인하세요).\n";

std::vector<Clock::duration> repeat(Clock::duration d, size_t n) { return std::vector<Clock::duration>(n, d); }
std::vector<Clock::duration> operator+(std::vector<Clock::duration> a, const std::vector<Clock::duration>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs run_capture on the test's thread against the fake backend; a grab
// hook ends the run from outside.
struct CaptureLoop : ::testing::Test {
  std::shared_ptr<FakeCaptureBackend> backend = std::make_shared<FakeCaptureBackend>();
  FrameBuffer frames;
  uint64_t generation = 0;
  std::vector<std::optional<capture::FrameInfo>> seen;  // image before each grab's own store
  std::vector<uint8_t> last_image;

  // Script: `at(n)` runs after the n-th grab from now; the run ends after
  // grab `last`.
  void script(uint64_t last, std::function<void(uint64_t)> at = {}) {
    const uint64_t before = backend->grabs();
    backend->on_grab([this, last, at, before](uint64_t number) {
      const uint64_t n = number - before;
      seen.push_back(frames.copy_into(last_image));
      if (at) at(n);
      if (n >= last) frames.stop();
    });
  }
  Result<void> run(uint32_t monitor = 0) {
    frames.locked([&](capture::FrameState& s) {
      s.active = true;
      s.monitor = monitor;
      s.seq = 0;
      generation = ++s.generation;
    });
    const auto grabber = backend->open_grabber();
    return capture::run_capture(frames, *backend, *grabber, monitor, generation);
  }
  std::vector<Clock::duration> sleeps() { return backend->fake_clock().sleeps(); }
};

}  // namespace

TEST_F(CaptureLoop, PacesGrabsSixtySixMillisecondsApart) {
  struct Case {
    Clock::duration cost;
    std::vector<Clock::duration> sleeps;
  } cases[] = {
      {0ms, repeat(66ms, 2)},
      {10ms, repeat(56ms, 2)},
      {65ms, repeat(1ms, 2)},
      {66ms, {}},  // the grab took the whole interval: the next follows at once
      {80ms, {}},
  };
  for (const auto& c : cases) {
    backend->fake_clock().clear_sleeps();
    backend->set_grab_cost(c.cost);
    script(3);
    ASSERT_TRUE(run());
    EXPECT_EQ(sleeps(), c.sleeps) << c.cost.count();
    EXPECT_TRUE(backend->errors().empty());
  }
}

TEST_F(CaptureLoop, StoresEveryGrabAsTheNewestImage) {
  script(4);
  ASSERT_TRUE(run());
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_FALSE(seen[0]);
  for (uint64_t i = 1; i < 4; ++i) {
    ASSERT_TRUE(seen[i]);
    EXPECT_EQ(*seen[i], (capture::FrameInfo{64, 32, i, i}));
  }
}

TEST_F(CaptureLoop, FailuresRetryEveryTwoHundredMillisecondsWithOneHintPerStreak) {
  backend->fail_grabs(45);
  script(50, [this](uint64_t n) {
    if (n == 46) backend->fail_grabs(3);  // a second streak after one success
  });
  ASSERT_TRUE(run());
  EXPECT_EQ(backend->errors(), (std::vector<std::string>{kHint, kHint}));
  EXPECT_EQ(sleeps(), repeat(200ms, 45) + repeat(66ms, 1) + repeat(200ms, 3));
  // The display list is read at the start and again after 20 and 40
  // failures in a row (two list calls each time).
  EXPECT_EQ(backend->list_calls(), 6);
  // Nothing stored while failing; the stored image is untouched.
  EXPECT_FALSE(seen[44]);
  EXPECT_TRUE(seen[46]);
  EXPECT_TRUE(seen[49]);
  EXPECT_EQ(seen[49]->seq, 1u);
}

TEST_F(CaptureLoop, ALostCaptureEndsTheRunWithItsReasonInsteadOfRetrying) {
  script(10, [this](uint64_t n) {
    if (n == 2) backend->lose("the compositor went away");
  });
  const Result<void> result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the compositor went away");
  // No retry pauses and no permission hint: the end is for good.
  EXPECT_TRUE(backend->errors().empty());
  EXPECT_EQ(backend->grabbed_displays().size(), 3u);
}

TEST_F(CaptureLoop, LooksTheDisplayUpAgainAfterTwentyFailures) {
  // After grab 5 the display at position 0 is replaced by another one.
  script(27, [this](uint64_t n) {
    if (n == 5) backend->with_displays([](capture::FakeDisplays& d) { d.displays[0].id = 9; });
  });
  ASSERT_TRUE(run());
  std::vector<capture::DisplayId> expected(25, 1);
  expected.push_back(9);
  expected.push_back(9);
  EXPECT_EQ(backend->grabbed_displays(), expected);
  EXPECT_EQ(backend->errors(), std::vector<std::string>{kHint});
  ASSERT_TRUE(seen[26]);
  EXPECT_EQ(seen[26]->seq, 6u);  // five before, the first of display 9
}

TEST_F(CaptureLoop, AFailedLookUpKeepsTheOldDisplayAndDropsItsError) {
  backend->fail_grabs(25);
  script(26, [this](uint64_t n) {
    if (n == 10) backend->with_displays([](capture::FakeDisplays& d) { d.error_code = -4; });
  });
  ASSERT_TRUE(run());
  EXPECT_EQ(backend->grabbed_displays(), std::vector<capture::DisplayId>(26, 1));
  EXPECT_EQ(backend->errors(), std::vector<std::string>{kHint});
}

TEST_F(CaptureLoop, ZeroSizedDisplayStoresNothingAndKeepsTheRhythm) {
  backend->with_displays([](capture::FakeDisplays& d) { d.displays[0].bounds.height = 0; });
  script(3);
  ASSERT_TRUE(run());
  for (const auto& s : seen) EXPECT_FALSE(s);
  EXPECT_EQ(sleeps(), repeat(66ms, 2));
  EXPECT_TRUE(backend->errors().empty());
}

TEST_F(CaptureLoop, ImageOfTheWrongLengthIsDropped) {
  backend->short_render(true);
  script(3, [this](uint64_t n) {
    if (n == 1) backend->short_render(false);
  });
  ASSERT_TRUE(run());
  EXPECT_FALSE(seen[1]);  // grab 1 was dropped
  ASSERT_TRUE(seen[2]);   // grab 2 was stored
  EXPECT_EQ(seen[2]->seq, 1u);
  EXPECT_TRUE(backend->errors().empty());
}

TEST_F(CaptureLoop, TwoTimesDisplayIsScaledDownToPoints) {
  // 128 x 64 pixels whose 2 x 2 blocks hold 0, 100, 200, 100: averages 100.
  std::vector<uint8_t> pixels(128 * 4 * 64);
  for (uint32_t y = 0; y < 64; ++y)
    for (uint32_t x = 0; x < 128; ++x) {
      uint8_t* p = &pixels[(y * 128 + x) * 4];
      static const uint8_t kCorner[] = {0, 100, 200, 100};
      p[0] = kCorner[(y % 2) * 2 + x % 2];
      p[1] = uint8_t(x / 2);
      p[2] = uint8_t(y / 2);
      p[3] = 0x55;
    }
  backend->set_picture(1, pixels);
  script(2);
  ASSERT_TRUE(run());
  ASSERT_TRUE(seen[1]);
  ASSERT_EQ(last_image.size(), 64u * 4 * 32);
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 64; ++x) {
      const uint8_t* p = &last_image[(y * 64 + x) * 4];
      ASSERT_EQ(p[0], 100) << x << "," << y;
      ASSERT_EQ(p[1], x);
      ASSERT_EQ(p[2], y);
    }
}

TEST_F(CaptureLoop, FullHdMonitorInPointsWhateverItsPixels) {
  backend->with_displays([](capture::FakeDisplays& d) { d.displays[0].bounds = {0, 0, 1920, 1080}; });
  script(2);
  ASSERT_TRUE(run());
  ASSERT_TRUE(seen[1]);
  EXPECT_EQ(*seen[1], (capture::FrameInfo{1920, 1080, 1, 1}));
  EXPECT_EQ(last_image.size(), 1920u * 4 * 1080);
}

TEST_F(CaptureLoop, UnknownMonitorReturnsTheLookUpError) {
  auto result = run(3);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "모니터를 찾을 수 없습니다.");
  EXPECT_EQ(backend->grabs(), 0u);
}

TEST_F(CaptureLoop, RunEndedFromOutsideWritesNothing) {
  script(1);
  frames.locked([](capture::FrameState& s) { s.active = true; });
  const uint64_t g = frames.locked([](capture::FrameState& s) { return ++s.generation; });
  {
    capture::CaptureThread thread(frames, backend, 0, g);
    ASSERT_TRUE(backend->wait_idle());  // the grabber goes with the run, before the join
  }
  EXPECT_TRUE(backend->errors().empty());
}

TEST(CaptureBackendErrors, LinesGoToStandardError) {
  FakeCaptureBackend backend;
  ::testing::internal::CaptureStderr();
  backend.CaptureBackend::write_error("capture: test line\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "capture: test line\n");
}

TEST(RenderBgrx, ScalesByAreaAverage) {
  auto px = [](std::initializer_list<int> values) {
    std::vector<uint8_t> v;
    for (int b : values) v.insert(v.end(), {uint8_t(b), uint8_t(b), uint8_t(b), 0xff});
    return v;
  };
  auto blue = [](const std::vector<uint8_t>& image) {
    std::vector<int> v;
    for (size_t i = 0; i < image.size(); i += 4) v.push_back(image[i]);
    return v;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> src;
    uint32_t sw, sh, w, h;
    std::vector<int> expected;
  } cases[] = {
      {"same size: a copy", px({1, 2, 3, 4}), 2, 2, 2, 2, {1, 2, 3, 4}},
      {"2x: each 2x2 block averaged, rounded", px({0, 1, 10, 20, 0, 2, 30, 41}), 4, 2, 2, 1, {1, 25}},
      {"3 to 2 columns", px({10, 20, 30}), 3, 1, 2, 1, {10, 25}},
      {"one row to two: repeated", px({7}), 1, 1, 1, 2, {7, 7}},
      {"zero target size", px({7}), 1, 1, 0, 1, {}},
      {"source too short", px({7, 8, 9}), 2, 2, 1, 1, {}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out(3, 1);
    capture::render_bgrx(c.src, c.sw, c.sh, size_t(c.sw) * 4, c.w, c.h, out);
    EXPECT_EQ(blue(out), c.expected) << c.what;
    EXPECT_EQ(out.size(), size_t(c.w) * 4 * c.h * (c.expected.empty() ? 0 : 1)) << c.what;
    for (size_t i = 3; i < out.size(); i += 4) EXPECT_EQ(out[i], 0) << c.what;  // skip byte cleared
  }
}

// With change tracking: nothing is read while nothing changes, the first
// change after a quiet spell is read at once and only where it changed, and
// changes right after a read wait for the rest of the interval.
TEST(CaptureLoopDamage, ReadsOnlyChangesAtOnceAfterQuietAndPacedRightAfterARead) {
  auto backend = std::make_shared<FakeCaptureBackend>();
  backend->track_changes(true);
  capture::FakeClock& clock = backend->fake_clock();
  // 64 x 32 points: the fake renders a 128 x 64 picture.
  std::vector<uint8_t> picture = FakeCaptureBackend::pattern(1, 128, 64);
  backend->set_picture(1, picture);

  FrameBuffer frames;
  std::mutex mutex;
  std::condition_variable stored;
  frames.set_listener([&] {
    std::lock_guard lock(mutex);
    stored.notify_all();
  });
  std::vector<uint8_t> image;
  auto wait_seq = [&](uint64_t seq) {
    std::unique_lock lock(mutex);
    return stored.wait_for(lock, std::chrono::seconds(10), [&] {
      const auto info = frames.copy_into(image);
      return info && info->seq >= seq;
    });
  };
  // Paints a 4 x 4 point square (8 x 8 picture pixels) at (x, y) points.
  auto change = [&](uint32_t x, uint32_t y, uint8_t value) {
    for (uint32_t j = 2 * y; j < 2 * y + 8; ++j) std::fill_n(&picture[(size_t(j) * 128 + 2 * x) * 4], 32, value);
    backend->set_picture(1, picture);
    backend->damage(1, {x, y, 4, 4});
  };
  auto expected = [&] {
    std::vector<uint8_t> out;
    capture::render_bgrx(picture, 128, 64, 128 * 4, 64, 32, out);
    return out;
  };

  const uint64_t run = *frames.begin_run(0);
  capture::CaptureThread thread(frames, backend, 0, run);
  ASSERT_TRUE(wait_seq(1));
  ASSERT_TRUE(backend->wait_change_waiters(1));  // asleep until something changes
  EXPECT_EQ(backend->grabs(), 1u);
  EXPECT_TRUE(clock.sleeps().empty());

  clock.advance(std::chrono::seconds(1));  // a quiet spell
  change(8, 4, 200);
  ASSERT_TRUE(wait_seq(2));
  EXPECT_EQ(image, expected());
  EXPECT_EQ(backend->grabs(), 1u);  // no whole grab
  EXPECT_EQ(backend->rect_pixels_read(), 16u);
  EXPECT_TRUE(clock.sleeps().empty());  // read at once

  ASSERT_TRUE(backend->wait_change_waiters(1));
  change(40, 20, 90);  // right after the last read
  ASSERT_TRUE(wait_seq(3));
  EXPECT_EQ(image, expected());
  EXPECT_EQ(clock.sleeps(), repeat(66ms, 1));
  EXPECT_EQ(backend->rect_grabs(), 2u);

  frames.stop();  // the thread's destructor wakes it from its wait and joins it
}
