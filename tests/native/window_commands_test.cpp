#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "capture/displays_fake.h"
#include "capture/shared_monitor.h"
#include "commands/command_table.h"
#include "commands/commands_window.h"
#include "commands/window_host_fake.h"

using namespace palomir;
using commands::FakeWindowHost;
using Log = std::vector<std::string>;

namespace {

constexpr const char* kCause = "가짜 원인";

class WindowCommands : public ::testing::Test {
 protected:
  WindowCommands() {
    // Main display 1440 x 900 second in the list; a monitor left of it.
    displays.displays = {{22, {-1920, 0, 1920, 1080}}, {11, {0, 0, 1440, 900}, true}};
    displays.main = 11;
    host.add("main").state.title = std::string(commands::kMainTitle);
    host.add("overlay");
    host.add("chat-toast");
    commands::register_window_commands(table, host, target, displays);
  }

  Result<Json> call(const std::string& name, Json args = Json::object()) { return table.dispatch(name, args); }
  FakeWindowHost::State& state(const char* label) { return host.find(label)->state; }

  capture::FakeDisplays displays;
  input::InputTarget target;
  FakeWindowHost host;
  commands::CommandTable table;
};

// ---- show_overlay / hide_overlay ----

TEST_F(WindowCommands, OverlayCoversChosenMonitorInStepOrder) {
  auto r = call("show_overlay", {{"monitorId", 0}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json(nullptr));
  EXPECT_EQ(host.log, (Log{"overlay click_through true", "overlay position -1920,0", "overlay size 1920x1080",
                           "overlay on_top true", "overlay show"}));
  auto& s = state("overlay");
  EXPECT_TRUE(s.visible && s.on_top && s.click_through);
}

TEST_F(WindowCommands, SharedMonitorWinsOverMonitorId) {
  target.set(input::ScreenRect{0, 0, 1440, 900});
  ASSERT_TRUE(call("show_overlay", {{"monitorId", 0}}));
  EXPECT_EQ(state("overlay").left, 0);
  EXPECT_EQ(state("overlay").width, 1440u);
  EXPECT_EQ(state("overlay").height, 900u);
  // Even an id that names no monitor: the shared one is used.
  ASSERT_TRUE(call("show_overlay", {{"monitorId", 7}}));
}

// The shown overlay goes where the shared monitor goes: a new mode, another
// primary monitor (which moves the origin of global points). The changes
// come from the monitor watch's thread, so the overlay is placed again by a
// task posted to the command thread.
TEST_F(WindowCommands, ShownOverlayFollowsTheSharedMonitor) {
  capture::SharedMonitor& shared = target.owner();
  const auto now = capture::steady_clock()->now();
  shared.share(displays, 0);
  ASSERT_TRUE(call("show_overlay", {{"monitorId", 1}}));
  EXPECT_EQ(host.run_posted(), 1u);  // the share itself: already in place
  host.log.clear();

  struct Step {
    const char* what;
    std::function<void(capture::FakeDisplays&)> change;
    Log expected;
  } steps[] = {
      {"new mode", [](auto& d) { d.displays[0].bounds = {-1280, 0, 1280, 1024}; },
       {"overlay position -1280,0", "overlay size 1280x1024"}},
      {"primary changed",
       [](auto& d) {
         d.displays[0].bounds = {0, 0, 1280, 1024};
         d.displays[1].bounds = {1280, 0, 1440, 900};
         d.main = 22;
       },
       {"overlay position 0,0", "overlay size 1280x1024"}},
      {"nothing changed", [](auto&) {}, {}},
  };
  for (const Step& step : steps) {
    step.change(displays);
    shared.check(displays, now);
    host.run_posted();
    EXPECT_EQ(host.log, step.expected) << step.what;
    host.log.clear();
  }
  EXPECT_EQ(state("overlay").left, 0);
  EXPECT_EQ(state("overlay").width, 1280u);
  EXPECT_EQ(state("overlay").height, 1024u);

  // Hidden, it stays hidden and where it was.
  ASSERT_TRUE(call("hide_overlay"));
  host.log.clear();
  displays.displays[0].bounds = {0, 0, 800, 600};
  shared.check(displays, now);
  EXPECT_EQ(host.run_posted(), 1u);
  EXPECT_EQ(host.log, Log{});

  // Shown again over the new rectangle; a monitor that goes away leaves it
  // there (the page hides it when the session ends).
  ASSERT_TRUE(call("show_overlay", {{"monitorId", 1}}));
  EXPECT_EQ(state("overlay").width, 800u);
  host.log.clear();
  displays.displays.erase(displays.displays.begin());
  shared.check(displays, now);
  shared.check(displays, now + capture::kGoneAfter);
  ASSERT_EQ(shared.view().state, capture::ShareState::gone);
  host.run_posted();
  EXPECT_EQ(host.log, Log{});
}

// A failure while following has nobody to answer: the overlay stays, and
// the next change tries again.
TEST_F(WindowCommands, FollowingFailureIsRetriedAtTheNextChange) {
  capture::SharedMonitor& shared = target.owner();
  const auto now = capture::steady_clock()->now();
  shared.share(displays, 1);
  ASSERT_TRUE(call("show_overlay", {{"monitorId", 1}}));
  host.run_posted();
  host.failures["overlay position"] = kCause;
  displays.displays[1].bounds = {0, 0, 1024, 768};
  shared.check(displays, now);
  host.run_posted();
  EXPECT_EQ(state("overlay").width, 1440u);
  host.failures.clear();
  displays.displays[1].bounds = {0, 0, 1024, 700};
  shared.check(displays, now);
  host.run_posted();
  EXPECT_EQ(state("overlay").width, 1024u);
  EXPECT_EQ(state("overlay").height, 700u);
}

TEST_F(WindowCommands, EmptyRectangleBecomesOnePoint) {
  target.set(input::ScreenRect{5, 6, 0, -3});
  ASSERT_TRUE(call("show_overlay", {{"monitorId", 0}}));
  EXPECT_EQ(state("overlay").width, 1u);
  EXPECT_EQ(state("overlay").height, 1u);
  EXPECT_EQ(state("overlay").left, 5);
  EXPECT_EQ(state("overlay").top, 6);
}

TEST_F(WindowCommands, OverlayFixedFailures) {
  auto r = call("show_overlay", {{"monitorId", 2}});  // two monitors: 0 and 1
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "모니터를 찾을 수 없습니다.");
  EXPECT_TRUE(host.log.empty());

  host.remove("overlay");
  r = call("show_overlay", {{"monitorId", 0}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "표시 창이 준비되지 않았습니다.");
  EXPECT_TRUE(host.log.empty());
}

TEST_F(WindowCommands, OverlayMissingArgumentRunsNothing) {
  auto r = call("show_overlay", Json::object());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("monitorId"), std::string::npos);
  EXPECT_TRUE(host.log.empty());
}

TEST_F(WindowCommands, EachOverlayStepFailureStopsThere) {
  struct Case {
    const char* op;
    const char* prefix;
    size_t steps_done;  // operations issued, the failing one included
  };
  const Case cases[] = {
      {"click_through", "마우스 통과 설정 실패: ", 1}, {"position", "위치 지정 실패: ", 2},
      {"size", "크기 지정 실패: ", 3},                {"on_top", "항상 위 설정 실패: ", 4},
      {"show", "표시 실패: ", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    FakeWindowHost h;
    h.add("overlay");
    h.failures[std::string("overlay ") + c.op] = kCause;
    commands::CommandTable t;
    commands::register_window_commands(t, h, target, displays);
    auto r = t.dispatch("show_overlay", {{"monitorId", 1}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string(c.prefix) + kCause);
    ASSERT_EQ(h.log.size(), c.steps_done);
    EXPECT_EQ(h.log.back().substr(0, h.log.back().find(' ', 8)), std::string("overlay ") + c.op);
    EXPECT_FALSE(h.find("overlay")->state.visible);
  }
}

TEST_F(WindowCommands, HideOverlayClearsBeforeHidingAndAlwaysAnswersNull) {
  ASSERT_TRUE(call("show_overlay", {{"monitorId", 1}}));
  host.log.clear();
  for (int i = 0; i < 2; ++i) {
    auto r = call("hide_overlay");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Json(nullptr));
  }
  EXPECT_EQ(host.log, (Log{R"(emit pen {"kind":"clear"})", "overlay hide", R"(emit pen {"kind":"clear"})",
                           "overlay hide"}));
  EXPECT_FALSE(state("overlay").visible);
}

TEST_F(WindowCommands, HideOverlayIgnoresItsFailures) {
  host.failures["emit pen"] = kCause;
  host.failures["overlay hide"] = kCause;
  auto r = call("hide_overlay");
  ASSERT_TRUE(r);
  EXPECT_EQ(host.log, (Log{R"(emit pen {"kind":"clear"})", "overlay hide"}));

  host.remove("overlay");
  host.log.clear();
  r = call("hide_overlay");
  ASSERT_TRUE(r);
  EXPECT_TRUE(host.log.empty());
}

// ---- chat toast ----

TEST_F(WindowCommands, ToastShownInCornerOfMainDisplay) {
  auto r = call("show_chat_toast", {{"text", "안녕하세요"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json(nullptr));
  EXPECT_EQ(host.log, (Log{R"(emit chat-toast "안녕하세요")", "chat-toast size 360x128", "chat-toast position 1064,724",
                           "chat-toast on_top true", "chat-toast show", "main attention critical",
                           "main title Palomir — 새 채팅"}));
}

TEST_F(WindowCommands, EachToastStepFailureLeavesTitleAlone) {
  struct Case {
    const char* op;
    const char* prefix;
  };
  const Case cases[] = {{"size", "알림 크기 실패: "},
                        {"position", "알림 위치 실패: "},
                        {"on_top", "알림 항상 위 실패: "},
                        {"show", "알림 표시 실패: "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    FakeWindowHost h;
    h.add("main").state.title = std::string(commands::kMainTitle);
    h.add("chat-toast");
    h.failures[std::string("chat-toast ") + c.op] = kCause;
    commands::CommandTable t;
    commands::register_window_commands(t, h, target, displays);
    auto r = t.dispatch("show_chat_toast", {{"text", "새 줄"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string(c.prefix) + kCause);
    // The text went out first; nothing after the failing step happened.
    ASSERT_EQ(h.emitted.size(), 1u);
    EXPECT_EQ(h.emitted[0].second, Json("새 줄"));
    EXPECT_TRUE(h.log.back().starts_with(std::string("chat-toast ") + c.op));
    EXPECT_EQ(h.find("main")->state.title, commands::kMainTitle);
    EXPECT_EQ(h.find("main")->state.attention, commands::Attention::Off);
    EXPECT_FALSE(h.find("chat-toast")->state.visible);
  }
}

TEST_F(WindowCommands, ToastMissingWindowSendsNothing) {
  host.remove("chat-toast");
  auto r = call("show_chat_toast", {{"text", "x"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "알림 창이 준비되지 않았습니다.");
  EXPECT_TRUE(host.log.empty());
}

TEST_F(WindowCommands, ToastCosmeticFailuresAreIgnored) {
  host.failures["emit chat-toast"] = kCause;
  host.failures["main attention"] = kCause;
  host.failures["main title"] = kCause;
  auto r = call("show_chat_toast", {{"text", "x"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(state("chat-toast").visible);
  EXPECT_EQ(host.log.back(), "main title Palomir — 새 채팅");
}

TEST_F(WindowCommands, ToastWithoutMainWindowSkipsTitle) {
  host.remove("main");
  ASSERT_TRUE(call("show_chat_toast", {{"text", "x"}}));
  EXPECT_EQ(host.log.back(), "chat-toast show");
  ASSERT_TRUE(call("hide_chat_toast"));
  EXPECT_EQ(host.log.back(), "chat-toast hide");
}

TEST_F(WindowCommands, ToastTextIsCutAtEightyCodePoints) {
  const std::string hangul80 = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "가";
    return s;
  }();
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {std::string(100, 'a'), std::string(80, 'a')},
      {hangul80, hangul80},                      // 240 bytes, 80 code points: whole
      {hangul80 + "나다", hangul80},             // 82 code points
      {std::string(79, 'b') + "😀😀", std::string(79, 'b') + "😀"},
      {"", ""},
  };
  for (const Case& c : cases) {
    host.emitted.clear();
    ASSERT_TRUE(call("show_chat_toast", {{"text", c.in}}));
    ASSERT_EQ(host.emitted.size(), 1u);
    EXPECT_EQ(host.emitted[0].first, "chat-toast");
    EXPECT_EQ(host.emitted[0].second, Json(c.out));
  }
}

TEST_F(WindowCommands, SecondToastReplacesTextInSamePlace) {
  ASSERT_TRUE(call("show_chat_toast", {{"text", "하나"}}));
  ASSERT_TRUE(call("show_chat_toast", {{"text", "둘"}}));
  EXPECT_EQ(host.emitted.back().second, Json("둘"));
  EXPECT_EQ(state("chat-toast").left, 1064);
  EXPECT_EQ(state("chat-toast").top, 724);
  EXPECT_TRUE(state("chat-toast").visible);
}

TEST(ToastPlacement, CornerOfMainDisplay) {
  using commands::toast_placement;
  using P = commands::ToastPlacement;
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(toast_placement({0, 0, 1440, 900}), (P{1064, 724}));
  EXPECT_EQ(toast_placement({0, 0, 1440.9, 900.9}), (P{1064, 724}));  // fraction dropped
  EXPECT_EQ(toast_placement({0, 0, nan, nan}), (P{-376, -176}));
  EXPECT_EQ(toast_placement({0, 0, 0, 0}), (P{-376, -176}));
  EXPECT_EQ(toast_placement({0, 0, 1e12, 1e12}), (P{2147483647 - 376, 2147483647 - 176}));
  // No wrap-around below the 32-bit range.
  EXPECT_EQ(toast_placement({0, 0, -1e12, -1e12}), (P{-2147483647 - 1, -2147483647 - 1}));
}

TEST_F(WindowCommands, HideToastRestoresTitleThenWithdrawsAttention) {
  ASSERT_TRUE(call("show_chat_toast", {{"text", "x"}}));
  host.log.clear();
  for (int i = 0; i < 2; ++i) {
    auto r = call("hide_chat_toast");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Json(nullptr));
  }
  const Log once{"chat-toast hide", "main title Palomir — 고객 에이전트", "main attention off"};
  Log twice = once;
  twice.insert(twice.end(), once.begin(), once.end());
  EXPECT_EQ(host.log, twice);
  EXPECT_EQ(state("main").title, commands::kMainTitle);
  EXPECT_EQ(state("main").attention, commands::Attention::Off);
}

TEST_F(WindowCommands, HideToastIgnoresFailures) {
  host.failures["chat-toast hide"] = kCause;
  host.failures["main title"] = kCause;
  host.failures["main attention"] = kCause;
  EXPECT_TRUE(call("hide_chat_toast"));
  EXPECT_EQ(host.log.size(), 3u);
}

TEST_F(WindowCommands, OpenMainFromToast) {
  ASSERT_TRUE(call("show_chat_toast", {{"text", "x"}}));
  state("main").minimized = true;
  host.log.clear();
  auto r = call("open_main_from_toast");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json(nullptr));
  EXPECT_EQ(host.log, (Log{"chat-toast hide", "main title Palomir — 고객 에이전트", "main attention off",
                           "main unminimize", "main focus"}));
  EXPECT_FALSE(state("main").minimized);
  EXPECT_TRUE(state("main").focused);
  EXPECT_FALSE(state("chat-toast").visible);
}

TEST_F(WindowCommands, OpenMainFromToastFailures) {
  ASSERT_TRUE(call("show_chat_toast", {{"text", "x"}}));

  // Focus fails: the toast is already hidden and the title restored.
  host.failures["main focus"] = kCause;
  auto r = call("open_main_from_toast");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::string("본문 창 포커스 실패: ") + kCause);
  EXPECT_FALSE(state("chat-toast").visible);
  EXPECT_EQ(state("main").title, commands::kMainTitle);

  // Unminimizing may fail quietly; focusing still happens.
  host.failures.clear();
  host.failures["main unminimize"] = kCause;
  host.log.clear();
  ASSERT_TRUE(call("open_main_from_toast"));
  EXPECT_EQ(host.log.back(), "main focus");

  // No main window: the toast is hidden, then the fixed text.
  ASSERT_TRUE(call("show_chat_toast", {{"text", "x"}}));
  host.remove("main");
  host.log.clear();
  r = call("open_main_from_toast");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "본문 창이 없습니다.");
  EXPECT_EQ(host.log, (Log{"chat-toast hide"}));
}

TEST(FirstCodePoints, CountsCodePointsNotBytes) {
  EXPECT_EQ(commands::first_code_points("ab가😀c", 3), "ab가");
  EXPECT_EQ(commands::first_code_points("ab가😀c", 4), "ab가😀");
  EXPECT_EQ(commands::first_code_points("ab", 80), "ab");
  EXPECT_EQ(commands::first_code_points("abc", 0), "");
}

}  // namespace
