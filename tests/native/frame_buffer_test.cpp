#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "capture/capture_loop.h"
#include "capture/frame_buffer.h"
#include "capture/grabber_fake.h"

using namespace palomir;
using capture::FakeCaptureBackend;
using capture::FrameBuffer;
using capture::FrameInfo;
using capture::FrameState;
using capture::kNoMonitor;

namespace {

const std::string kNotFound = "capture error: 모니터를 찾을 수 없습니다.\n";

// Two displays: id 1 (64 x 32 points) and id 2 (48 x 16 points, right of it).
std::shared_ptr<FakeCaptureBackend> two_displays() {
  auto backend = std::make_shared<FakeCaptureBackend>();
  backend->with_displays([](capture::FakeDisplays& d) {
    d.displays = {{1, {0, 0, 64, 32}, true}, {2, {64, 0, 48, 16}, false}};
    d.main = 1;
  });
  return backend;
}

FrameState snapshot(const FrameBuffer& frames) {
  return frames.locked([](const FrameState& s) { return s; });
}

// Polls copy_into until the run's first image is there.
std::optional<FrameInfo> wait_image(const FrameBuffer& frames, std::vector<uint8_t>& out, uint64_t min_seq = 1) {
  for (int i = 0; i < 20000; ++i) {
    if (auto info = frames.copy_into(out); info && info->seq >= min_seq) return info;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return std::nullopt;
}

bool wait_inactive(const FrameBuffer& frames) {
  for (int i = 0; i < 20000; ++i) {
    if (!frames.active()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// The fake's pattern stores 40 x display id as every pixel's blue byte.
uint8_t display_of(const std::vector<uint8_t>& image) { return image.empty() ? 0 : image[0] / 40; }

// Begins runs with their capture threads, as the stream session does, and
// joins the threads when it goes.
struct Runs {
  FrameBuffer frames;
  std::shared_ptr<FakeCaptureBackend> backend;
  std::vector<std::unique_ptr<capture::CaptureThread>> threads;

  void start(uint32_t monitor) {
    if (auto generation = frames.begin_run(monitor)) {
      for (auto& t : threads) t->interrupt();
      threads.push_back(std::make_unique<capture::CaptureThread>(frames, backend, monitor, *generation));
    }
  }
  ~Runs() {
    frames.stop();
    backend->release();
    threads.clear();
  }
};

struct Fixture : ::testing::Test {
  std::shared_ptr<FakeCaptureBackend> backend = two_displays();
  FrameBuffer frames;
  Runs runs{frames, backend, {}};
  ~Fixture() override {
    frames.stop();
    backend->release();
    EXPECT_TRUE(backend->wait_idle());
  }
};

using FrameBufferTest = Fixture;

}  // namespace

TEST_F(FrameBufferTest, EmptyAtStartUp) {
  const FrameState s = snapshot(frames);
  EXPECT_TRUE(s.pixels.empty());
  EXPECT_EQ(s.seq, 0u);
  EXPECT_EQ(s.generation, 0u);
  EXPECT_EQ(s.monitor, kNoMonitor);
  EXPECT_FALSE(s.active);
  EXPECT_EQ(frames.size(), (capture::FrameSize{0, 0}));
  std::vector<uint8_t> out{1, 2, 3};
  EXPECT_FALSE(frames.copy_into(out));
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(FrameBufferTest, StartCapturesTheMonitorAtItsSizeInPoints) {
  runs.start(0);
  const FrameState started = snapshot(frames);
  EXPECT_TRUE(started.active);
  EXPECT_EQ(started.monitor, 0u);
  EXPECT_EQ(started.generation, 1u);

  std::vector<uint8_t> image;
  auto info = wait_image(frames, image);
  ASSERT_TRUE(info);
  // The fake display has 128 x 64 pixels; the image has its 64 x 32 points.
  EXPECT_EQ(info->width, 64u);
  EXPECT_EQ(info->height, 32u);
  EXPECT_EQ(image.size(), 64u * 4 * 32);
  EXPECT_EQ(display_of(image), 1);
  EXPECT_EQ(frames.size(), (capture::FrameSize{64, 32}));
}

TEST_F(FrameBufferTest, StartingTheSameMonitorAgainKeepsTheRun) {
  runs.start(1);
  std::vector<uint8_t> image;
  auto first = wait_image(frames, image, 2);
  ASSERT_TRUE(first);
  runs.start(1);
  const FrameState s = snapshot(frames);
  EXPECT_EQ(s.generation, 1u);
  EXPECT_GE(s.seq, first->seq);  // not reset
  EXPECT_EQ(backend->open_grabbers(), 1);
}

TEST_F(FrameBufferTest, SwitchingMonitorsStoresNothingOfTheOldRunAfterStart) {
  // Both runs' threads are caught inside a grab; the old one finishes its
  // grab only after the new run has started.
  backend->hold();
  runs.start(0);
  ASSERT_TRUE(backend->wait_blocked(1));
  runs.start(1);
  ASSERT_TRUE(backend->wait_blocked(2));
  EXPECT_EQ(snapshot(frames).generation, 2u);
  std::vector<uint8_t> image;
  EXPECT_FALSE(frames.copy_into(image));

  // Both grabs finish; later ones wait again so that seq stays put.
  backend->release();
  backend->hold();
  auto info = wait_image(frames, image);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->seq, 1u);
  EXPECT_EQ(info->width, 48u);
  EXPECT_EQ(info->height, 16u);
  EXPECT_EQ(display_of(image), 2);
  // The old run ends at its next check; the new one waits in its grab.
  ASSERT_TRUE(backend->wait_blocked(1));
  for (int i = 0; i < 20000 && backend->open_grabbers() > 1; ++i) std::this_thread::sleep_for(std::chrono::microseconds(200));
  EXPECT_EQ(backend->open_grabbers(), 1);
}

TEST_F(FrameBufferTest, StopHandsOutNothingButKeepsTheSize) {
  runs.start(0);
  std::vector<uint8_t> image;
  ASSERT_TRUE(wait_image(frames, image));
  frames.stop();
  const FrameState s = snapshot(frames);
  EXPECT_FALSE(s.active);
  EXPECT_EQ(s.monitor, kNoMonitor);
  EXPECT_EQ(s.seq, 0u);
  EXPECT_EQ(s.generation, 2u);
  EXPECT_EQ(s.pixels.size(), 64u * 4 * 32);
  EXPECT_FALSE(frames.copy_into(image));
  EXPECT_EQ(frames.size(), (capture::FrameSize{64, 32}));
  EXPECT_TRUE(backend->wait_idle());  // the capture thread ended by itself
  // A late image of the stopped run is refused.
  EXPECT_FALSE(frames.set_frame(1, std::vector<uint8_t>(16, 1), 2, 2));
  EXPECT_FALSE(frames.copy_into(image));
}

TEST_F(FrameBufferTest, SetFrameTakesOnlyImagesOfTheCurrentRun) {
  backend->hold();  // keep the capture thread out of the way
  runs.start(0);
  ASSERT_TRUE(backend->wait_blocked(1));
  const std::vector<uint8_t> big(8 * 4 * 2, 7), small(2 * 4 * 1, 9);
  struct Case {
    const char* what;
    uint64_t generation;
    const std::vector<uint8_t>* bytes;
    uint32_t w, h;
    bool stored;
  } cases[] = {
      {"current run", 1, &big, 8, 2, true},
      {"older generation", 0, &big, 8, 2, false},
      {"newer generation", 2, &big, 8, 2, false},
      {"length is not width*4*height", 1, &big, 8, 3, false},
      {"smaller image replaces the bigger one exactly", 1, &small, 2, 1, true},
  };
  uint64_t seq = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(frames.set_frame(c.generation, *c.bytes, c.w, c.h), c.stored) << c.what;
    if (c.stored) ++seq;
    const FrameState s = snapshot(frames);
    EXPECT_EQ(s.seq, seq) << c.what;
    EXPECT_EQ(s.pixels.size(), size_t(s.width) * 4 * s.height) << c.what;
  }
  const FrameState s = snapshot(frames);
  EXPECT_EQ(s.pixels, small);
  EXPECT_EQ(s.width, 2u);
  EXPECT_EQ(s.height, 1u);
}

TEST_F(FrameBufferTest, CopyIntoResizesTheCallersVectorExactly) {
  backend->hold();
  runs.start(0);
  ASSERT_TRUE(backend->wait_blocked(1));
  const std::vector<uint8_t> pixels = {1, 2, 3, 0, 4, 5, 6, 0};
  ASSERT_TRUE(frames.set_frame(1, pixels, 2, 1));
  for (size_t before : {0, 3, 8, 100}) {
    std::vector<uint8_t> out(before, 0xaa);
    auto info = frames.copy_into(out);
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, (FrameInfo{2, 1, 1, 1}));
    EXPECT_EQ(out, pixels) << before;
  }
  // Reused storage: no new buffer once it is big enough.
  std::vector<uint8_t> out;
  frames.copy_into(out);
  const uint8_t* data = out.data();
  frames.copy_into(out);
  EXPECT_EQ(out.data(), data);
}

TEST_F(FrameBufferTest, CopyIntoLeavesAnImageTheCallerHoldsAlone) {
  backend->hold();
  runs.start(0);
  ASSERT_TRUE(backend->wait_blocked(1));
  const std::vector<uint8_t> first = {1, 2, 3, 0}, second = {4, 5, 6, 0};
  ASSERT_TRUE(frames.set_frame(1, first, 1, 1));
  std::vector<uint8_t> out = {9, 9, 9, 9};
  EXPECT_EQ(frames.copy_into(out, 1), (FrameInfo{1, 1, 1, 1}));
  EXPECT_EQ(out, (std::vector<uint8_t>{9, 9, 9, 9})) << "image 1 is already held";
  ASSERT_TRUE(frames.set_frame(1, second, 1, 1));
  EXPECT_EQ(frames.copy_into(out, 1), (FrameInfo{1, 1, 2, 2}));
  EXPECT_EQ(out, second);
}

TEST_F(FrameBufferTest, UnknownMonitorEndsTheRunWithAnError) {
  runs.start(5);
  ASSERT_TRUE(backend->wait_errors(1));
  ASSERT_TRUE(wait_inactive(frames));
  EXPECT_EQ(backend->errors(), std::vector<std::string>{kNotFound});
  const FrameState s = snapshot(frames);
  EXPECT_EQ(s.monitor, 5u);  // failed on 5, until the next start or stop
  EXPECT_EQ(s.generation, 1u);
  // A failed monitor may be started again.
  runs.start(5);
  EXPECT_EQ(snapshot(frames).generation, 2u);
  ASSERT_TRUE(backend->wait_errors(2));
  EXPECT_TRUE(wait_inactive(frames));
}

TEST_F(FrameBufferTest, UnreadableDisplayListEndsTheRunWithItsCode) {
  backend->with_displays([](capture::FakeDisplays& d) { d.error_code = -7; });
  runs.start(0);
  ASSERT_TRUE(backend->wait_errors(1));
  ASSERT_TRUE(wait_inactive(frames));
  EXPECT_EQ(backend->errors(), std::vector<std::string>{"capture error: 디스플레이 조회 실패: -7\n"});
}

TEST_F(FrameBufferTest, AnOldRunEndingWithAnErrorLeavesTheNewRunActive) {
  backend->hold();
  runs.start(0);
  ASSERT_TRUE(backend->wait_blocked(1));
  // The thread of an earlier run (generation 0 here) fails late.
  { capture::CaptureThread late(frames, backend, 9, 0); }
  EXPECT_EQ(backend->errors(), std::vector<std::string>{kNotFound});
  EXPECT_TRUE(frames.active());
  EXPECT_EQ(snapshot(frames).monitor, 0u);
  // The same for a stop in between: the stop's state stays.
  frames.stop();
  { capture::CaptureThread late(frames, backend, 9, 1); }
  EXPECT_FALSE(frames.active());
  EXPECT_EQ(snapshot(frames).monitor, kNoMonitor);
}

// Starts, stops and switches monitors from one thread while another reads
// images; run under ThreadSanitizer in the sanitizer build.
TEST(FrameBufferStress, GenerationSwitchingFromAnotherThread) {
  auto backend = std::make_shared<FakeCaptureBackend>();
  backend->with_displays([](capture::FakeDisplays& d) {
    d.displays = {{1, {0, 0, 24, 8}, true}, {2, {24, 0, 16, 16}, false}, {3, {40, 0, 8, 24}, false}};
    d.main = 1;
  });
  FrameBuffer frames;
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, checked{0};

  std::thread switcher([&] {
    Runs runs{frames, backend, {}};
    std::vector<uint8_t> image;
    for (int round = 0; round < 150; ++round) {
      const uint32_t monitor = static_cast<uint32_t>(round % 3);
      runs.start(monitor);
      // From here on, every image handed out belongs to `monitor`.
      for (int i = 0; i < 5; ++i) {
        if (auto info = frames.copy_into(image)) {
          ++checked;
          if (display_of(image) != monitor + 1) ++wrong;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(150));
      }
      if (round % 4 == 3) {
        frames.stop();
        if (frames.copy_into(image)) ++wrong;
      }
    }
    frames.stop();
    done = true;
  });

  std::vector<uint8_t> image;
  int seen = 0;
  while (!done) {
    if (auto info = frames.copy_into(image)) {
      ++seen;
      if (image.size() != size_t(info->width) * 4 * info->height) ++wrong;
    }
    (void)frames.size();
    std::this_thread::yield();
  }
  switcher.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(checked + seen, 0);
  EXPECT_TRUE(backend->wait_idle());
  EXPECT_FALSE(frames.active());
}

// A reader that holds an earlier image gets only what changed since, as
// damage and as the bytes it copies; one too far behind gets everything.
TEST(FrameBufferDamage, CopyIntoCopiesOnlyWhatChangedSinceTheReadersImage) {
  constexpr uint32_t w = 20, h = 10;
  auto image = [&](uint8_t shade) { return std::vector<uint8_t>(size_t(w) * 4 * h, shade); };
  using capture::Damage;
  using capture::PixelRect;
  auto damage = [](std::initializer_list<PixelRect> rects) {
    Damage d;
    for (const auto& r : rects) d.add(r);
    return d;
  };

  FrameBuffer frames;
  const uint64_t run = *frames.begin_run(0);
  // Each stored image differs from the one before only inside its damage.
  std::vector<uint8_t> screen = image(1);
  ASSERT_TRUE(frames.set_frame(run, screen, w, h, damage({{0, 0, 1, 1}})));  // the first: whole anyway
  auto paint = [&](PixelRect r, uint8_t v) {
    for (uint32_t y = r.y; y < r.y + r.h; ++y)
      for (uint32_t x = r.x; x < r.x + r.w; ++x) std::fill_n(&screen[(size_t(y) * w + x) * 4], 4, v);
    ASSERT_TRUE(frames.set_frame(run, screen, w, h, damage({r})));
  };
  paint({2, 2, 3, 3}, 50);     // stamp 2
  paint({10, 5, 4, 2}, 60);    // stamp 3

  struct Case {
    const char* what;
    uint64_t have;
    bool whole;
    std::vector<PixelRect> rects;
  } cases[] = {
      {"holds the newest", 3, false, {}},
      {"one behind", 2, false, {{10, 5, 4, 2}}},
      {"two behind", 1, false, {{2, 2, 3, 3}, {10, 5, 4, 2}}},
      {"holds nothing", 0, true, {}},
  };
  for (const auto& c : cases) {
    // The reader's copy of image `have`, with junk where nothing changed since.
    std::vector<uint8_t> out = image(0xEE);
    for (const auto& r : c.rects)
      for (uint32_t y = r.y; y < r.y + r.h; ++y) std::fill_n(&out[(size_t(y) * w + r.x) * 4], r.w * 4, 0);
    Damage changed;
    const auto info = frames.copy_into(out, c.have, &changed);
    ASSERT_TRUE(info) << c.what;
    EXPECT_EQ(info->stamp, 3u) << c.what;
    EXPECT_EQ(changed.whole(), c.whole) << c.what;
    if (c.whole) {
      EXPECT_EQ(out, screen) << c.what;
      continue;
    }
    EXPECT_EQ(std::vector<PixelRect>(changed.rects().begin(), changed.rects().end()), c.rects) << c.what;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        const bool inside = std::any_of(c.rects.begin(), c.rects.end(), [&](const PixelRect& r) {
          return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
        });
        const uint8_t got = out[(size_t(y) * w + x) * 4];
        ASSERT_EQ(got, inside ? screen[(size_t(y) * w + x) * 4] : 0xEE) << c.what << " at " << x << "," << y;
      }
  }

  // Further behind than the history reaches: everything.
  for (size_t i = 0; i < capture::kDamageHistory; ++i) paint({0, 0, 1, 1}, uint8_t(i));
  std::vector<uint8_t> out = image(0);
  Damage changed;
  frames.copy_into(out, 2, &changed);
  EXPECT_TRUE(changed.whole());
  EXPECT_EQ(out, screen);

  // A new run (here of another size) starts over whole, even at the same stamp distance.
  const uint64_t next = *frames.begin_run(1);
  ASSERT_TRUE(frames.set_frame(next, image(7), w, h, damage({{0, 0, 1, 1}})));
  frames.copy_into(out, frames.locked([](const FrameState& s) { return s.stamp - 1; }), &changed);
  EXPECT_TRUE(changed.whole());
  EXPECT_EQ(out, image(7));
}

// A writer patching in place: only the newest image of its own run, of the
// same size, and only parts; what it wrote reaches readers as that damage.
TEST(FrameBufferDamage, PatchFrameWritesIntoTheRunsNewestImageOnly) {
  using capture::Damage;
  constexpr uint32_t w = 8, h = 4;
  Damage part;
  part.add({1, 1, 2, 2});
  FrameBuffer frames;
  const uint64_t run = *frames.begin_run(0);
  int writes = 0;
  auto paint = [&](std::span<uint8_t> pixels) {
    ++writes;
    for (uint32_t y = 1; y < 3; ++y) std::fill_n(&pixels[(size_t(y) * w + 1) * 4], 2 * 4, uint8_t{9});
  };
  EXPECT_FALSE(frames.patch_frame(run, w, h, part, paint)) << "no image yet";
  ASSERT_TRUE(frames.set_frame(run, std::vector<uint8_t>(size_t(w) * 4 * h, 1), w, h));
  struct Case {
    const char* what;
    uint64_t generation;
    uint32_t w, h;
    bool whole;
  } refused[] = {
      {"another generation", run + 1, w, h, false},
      {"another size", run, w / 2, h * 2, false},
      {"everything changed", run, w, h, true},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(frames.patch_frame(c.generation, c.w, c.h, c.whole ? Damage::everything() : part, paint)) << c.what;
  }
  EXPECT_EQ(writes, 0);

  std::vector<uint8_t> reader;
  const auto first = frames.copy_into(reader);
  ASSERT_TRUE(first);
  ASSERT_TRUE(frames.patch_frame(run, w, h, part, paint));
  EXPECT_EQ(writes, 1);
  Damage changed;
  const auto second = frames.copy_into(reader, first->stamp, &changed);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->seq, first->seq + 1);
  EXPECT_EQ(std::vector<capture::PixelRect>(changed.rects().begin(), changed.rects().end()),
            (std::vector<capture::PixelRect>{{1, 1, 2, 2}}));
  std::vector<uint8_t> expected(size_t(w) * 4 * h, 1);
  paint(expected);
  EXPECT_EQ(reader, expected);

  frames.stop();
  EXPECT_FALSE(frames.patch_frame(run, w, h, part, paint)) << "after the run";
}

TEST(FrameBufferDamage, ListenerHearsEveryChange) {
  FrameBuffer frames;
  int heard = 0;
  frames.set_listener([&] { ++heard; });
  const uint64_t run = *frames.begin_run(0);
  EXPECT_FALSE(frames.begin_run(0));  // already capturing it: no change
  frames.set_frame(run, std::vector<uint8_t>(16, 1), 2, 2);
  EXPECT_FALSE(frames.set_frame(run + 5, std::vector<uint8_t>(16, 1), 2, 2));  // refused: no change
  frames.finish_run(run);
  frames.finish_run(run);  // already inactive: no change
  frames.stop();
  EXPECT_EQ(heard, 4);
}
