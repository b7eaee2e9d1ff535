// The record of the shared monitor: following its display through layout
// changes, a monitor that goes away, the watch that keeps it current (on a
// manual clock), and what capture and input make of a monitor that is gone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/displays_fake.h"
#include "capture/grabber_fake.h"
#include "capture/shared_monitor.h"
#include "commands/command_table.h"
#include "commands/commands_input.h"
#include "input/input_fake.h"
#include "input/input_target.h"
#include "input/input_thread.h"
#include "stream_harness.h"

using namespace palomir;
using namespace std::chrono_literals;
using capture::FakeClock;
using capture::ScreenRect;
using capture::ShareState;

namespace {

// Display 7 primary at (0, 0) 1920 x 1080; display 9 right of it, 1280 x 1024.
void two_displays(capture::FakeDisplays& d) {
  d.displays = {{7, {0, 0, 1920, 1080}, false}, {9, {1920, 0, 1280, 1024}, false}};
  d.main = 7;
}

bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 50000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(200us);
  }
  return done();
}

}  // namespace

TEST(SharedMonitor, FollowsItsDisplayThroughLayoutChanges) {
  capture::FakeDisplays displays;
  two_displays(displays);
  capture::SharedMonitor monitor;
  const auto t0 = capture::steady_clock()->now();

  const capture::SharedView first = monitor.share(displays, 1);
  EXPECT_EQ(first.state, ShareState::shared);
  EXPECT_EQ(first.display, 9u);
  EXPECT_EQ(first.rect, (ScreenRect{1920, 0, 1280, 1024}));

  struct Step {
    const char* what;
    std::function<void(capture::FakeDisplays&)> change;
    ScreenRect expected;
  } steps[] = {
      {"a new mode", [](auto& d) { d.displays[1].bounds = {1920, 0, 1600, 900}; }, {1920, 0, 1600, 900}},
      {"moved below", [](auto& d) { d.displays[1].bounds = {0, 1080, 1600, 900}; }, {0, 1080, 1600, 900}},
      // The other monitor becomes primary: the origin of global points moves
      // to its top-left, so every rectangle moves by the same amount.
      {"primary changed",
       [](auto& d) {
         d.displays[0].bounds = {0, -1080, 1920, 1080};
         d.displays[1].bounds = {0, 0, 1600, 900};
         d.main = 9;
       },
       {0, 0, 1600, 900}},
      // Another monitor ahead of it in the list: its id changes, the
      // display followed does not.
      {"listed later",
       [](auto& d) { d.displays.insert(d.displays.begin(), {3, {-800, 0, 800, 600}, false}); },
       {0, 0, 1600, 900}},
  };
  for (const Step& step : steps) {
    step.change(displays);
    monitor.check(displays, t0);
    const capture::SharedView now = monitor.view();
    EXPECT_EQ(now.state, ShareState::shared) << step.what;
    EXPECT_EQ(now.rect, step.expected) << step.what;
    EXPECT_EQ(now.display, 9u) << step.what;
    EXPECT_EQ(now.share, first.share) << step.what;
  }
}

TEST(SharedMonitor, GoneOnlyAfterMissingForTheGracePeriodAndForGood) {
  capture::FakeDisplays displays;
  two_displays(displays);
  capture::SharedMonitor monitor;
  std::vector<capture::SharedView> told;
  auto subscription = monitor.subscribe([&](const capture::SharedView& v) { told.push_back(v); });
  const auto t0 = capture::steady_clock()->now();
  monitor.share(displays, 1);

  // Off and back on again within the grace period, as a larger mode does
  // it: still shared, and at its new size.
  const auto saved = displays.displays[1];
  displays.displays.pop_back();
  EXPECT_FALSE(monitor.check(displays, t0));
  EXPECT_FALSE(monitor.check(displays, t0 + capture::kGoneAfter - 1ms));
  EXPECT_EQ(monitor.view().rect, (ScreenRect{1920, 0, 1280, 1024}));
  displays.displays.push_back(saved);
  displays.displays[1].bounds.width = 2560;
  EXPECT_TRUE(monitor.check(displays, t0 + capture::kGoneAfter));
  EXPECT_EQ(monitor.view().rect, (ScreenRect{1920, 0, 2560, 1024}));

  // Missing for the whole grace period, counted afresh: gone.
  const auto t1 = t0 + 10s;
  displays.displays.pop_back();
  EXPECT_FALSE(monitor.check(displays, t1));
  // A list that cannot be read says nothing either way.
  displays.error_code = 5;
  EXPECT_FALSE(monitor.check(displays, t1 + 10s));
  displays.error_code = 0;
  EXPECT_TRUE(monitor.check(displays, t1 + capture::kGoneAfter));
  EXPECT_EQ(monitor.view().state, ShareState::gone);
  EXPECT_FALSE(monitor.view().rect);

  // Back again: the share of it is over all the same.
  displays.displays.push_back(saved);
  EXPECT_FALSE(monitor.check(displays, t1 + 20s));
  EXPECT_EQ(monitor.view().state, ShareState::gone);

  ASSERT_EQ(told.size(), 3u);  // shared, new size, gone
  EXPECT_EQ(told.back().state, ShareState::gone);

  // A new share starts afresh; an unknown id shares nothing.
  EXPECT_EQ(monitor.share(displays, 1).state, ShareState::shared);
  EXPECT_EQ(monitor.share(displays, 2).state, ShareState::none);
  EXPECT_FALSE(monitor.view().rect);
}

TEST(SharedMonitor, ClearTellsEvenWhenNothingWasShared) {
  capture::SharedMonitor monitor;
  int cleared = 0;
  auto subscription = monitor.subscribe([&](const capture::SharedView& v) {
    if (v.state != ShareState::shared) ++cleared;
  });
  monitor.clear();
  monitor.clear();
  EXPECT_EQ(cleared, 2);
  subscription = {};
  monitor.clear();
  EXPECT_EQ(cleared, 2);
}

// The watch, on a manual clock: nothing is looked at while nothing is
// shared; a change is seen within a second of it; so is a vanished monitor.
TEST(MonitorWatch, SeesEveryChangeWithinASecond) {
  auto clock = std::make_shared<FakeClock>(FakeClock::Mode::manual);
  capture::FakeDisplays displays;
  two_displays(displays);
  capture::SharedMonitor monitor;
  capture::MonitorWatch watch(monitor, displays, clock);

  // Idle: asleep without a deadline, no list read.
  ASSERT_TRUE(clock->wait_sleepers(1, [] { return false; }));
  EXPECT_FALSE(clock->step());
  EXPECT_EQ(displays.count_calls, 0);

  monitor.share(displays, 0);
  auto within_a_second = [&](const std::function<bool()>& seen) {
    const auto start = clock->now();
    while (clock->now() - start <= 1s) {
      if (!clock->wait_sleepers(1, [] { return false; })) return false;
      if (seen()) return true;
      // The watch is asleep now, so the displays can change under it.
      if (!clock->step()) return false;
    }
    return seen();
  };
  // FakeDisplays is not locked: it changes only while the watch sleeps.
  ASSERT_TRUE(clock->wait_sleepers(1, [] { return false; }));
  displays.displays[0].bounds = {0, 0, 1280, 720};
  EXPECT_TRUE(within_a_second([&] { return monitor.view().rect == ScreenRect{0, 0, 1280, 720}; }));

  ASSERT_TRUE(clock->wait_sleepers(1, [] { return false; }));
  displays.displays.erase(displays.displays.begin());
  EXPECT_TRUE(within_a_second([&] { return monitor.view().state == ShareState::gone; }));

  // Gone: nothing more to follow, the watch sleeps without a deadline.
  ASSERT_TRUE(clock->wait_sleepers(1, [] { return false; }));
  const int calls = displays.count_calls;
  EXPECT_FALSE(clock->step());
  EXPECT_EQ(displays.count_calls, calls);
}

// Through the session and its commands: a monitor that goes away ends
// capture as one missing at the start does, and input to it is refused.
TEST(SharedMonitorSession, VanishedMonitorEndsCaptureAndRefusesInput) {
  auto monitor_clock = std::make_shared<FakeClock>(FakeClock::Mode::manual);
  auto backend = std::make_shared<capture::FakeCaptureBackend>();
  backend->with_displays([](capture::FakeDisplays& d) {
    d.displays = {{1, {0, 0, 64, 32}, false}, {2, {64, 0, 48, 16}, true}};
    d.main = 2;
  });
  backend->set_picture(1, palomir::testing::picture(64, 32, 40));
  // With change tracking the capture thread sleeps until the screen
  // changes; taking a monitor away need not change it.
  backend->track_changes(true);
  capture::FrameBuffer frames;
  auto session = std::make_unique<stream::StreamSession>(frames, backend, nullptr, std::nullopt, monitor_clock);
  input::InputTarget target(session->monitor());
  capture::FakeDisplays input_displays;
  input::FakeInputSystem system;
  input::InputThread thread(system, input_displays, 4242, nullptr);
  int cancels = 0;
  commands::CommandTable table;
  commands::register_stream_commands(table, *session);
  commands::register_input_commands(table, target, thread, input_displays);
  target.on_cleared([&] { ++cancels; });
  auto inject = [&] {
    return table.dispatch("inject_input", Json::parse(R"({"event":{"type":"mouse_move","x":0.5,"y":0.5}})"));
  };

  ASSERT_TRUE(table.dispatch("start_capture", Json{{"monitorId", 0}}));
  EXPECT_EQ(target.get(), (ScreenRect{0, 0, 64, 32}));
  ASSERT_TRUE(wait_until([&] { return frames.size().width == 64; }));
  ASSERT_TRUE(backend->wait_change_waiters(1));
  ASSERT_TRUE(inject());
  thread.wait_idle();
  EXPECT_EQ(system.log(), std::vector<std::string>{"mouse 5 0 (32,16)"});

  // Taken away; the watch sees it within the grace period and a check.
  ASSERT_TRUE(monitor_clock->wait_sleepers(1, [] { return false; }));
  backend->with_displays([](capture::FakeDisplays& d) { d.displays.erase(d.displays.begin()); });
  const auto start = monitor_clock->now();
  while (target.owner().view().state != ShareState::gone && monitor_clock->now() - start <= 1s) {
    ASSERT_TRUE(monitor_clock->wait_sleepers(1, [] { return false; }));
    monitor_clock->step();
  }
  ASSERT_EQ(target.owner().view().state, ShareState::gone);
  EXPECT_EQ(cancels, 1);

  ASSERT_TRUE(backend->wait_errors(1));
  EXPECT_EQ(backend->errors(), std::vector<std::string>{"capture error: 모니터를 찾을 수 없습니다.\n"});
  ASSERT_TRUE(wait_until([&] { return !frames.active(); }));

  auto refused = inject();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), input::kMonitorGoneError);
  EXPECT_EQ(system.posted.size(), 1u);

  // stop_stream ends the share: input goes to the whole desktop again.
  ASSERT_TRUE(table.dispatch("stop_stream", Json::object()));
  EXPECT_EQ(cancels, 2);
  input_displays.displays = {{1, {0, 0, 100, 100}, true}};
  input_displays.main = 1;
  EXPECT_TRUE(inject());
  thread.wait_idle();
  session.reset();
  EXPECT_EQ(backend->open_grabbers(), 0);
}
