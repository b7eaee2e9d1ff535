#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "capture/displays_fake.h"
#include "input/desktop_metrics.h"
#include "input/injector.h"
#include "input/input_fake.h"
#include "input/input_thread.h"
#include "input/keys.h"
#include "input/text.h"
#include "commands/command_table.h"
#include "commands/commands_input.h"

using namespace palomir;
using input::FakeInputSystem;
using input::Point;
using input::ScreenRect;
using Lines = std::vector<std::string>;

namespace {

constexpr int64_t kOwnPid = 4242;

// The command and the input thread behind it. inject() waits until the
// thread has posted the event and answers with the failure it reported, as
// the command itself did when it posted on the caller's thread.
struct Fixture {
  capture::FakeDisplays displays;
  FakeInputSystem system;
  input::InputTarget target;
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  input::InputThread thread{system, displays, kOwnPid, [this](const std::string& error) {
                              std::lock_guard lock(failures_mutex);
                              failures.push_back(error);
                            }};
  commands::CommandTable table;
  Fixture() {
    displays.displays = {{1, {0, 0, 1440, 900}, true}, {2, {1440, -180, 1920, 1080}, false}};
    displays.main = 1;
    commands::register_input_commands(table, target, thread, displays);
  }
  Result<Json> inject(const Json& event) {
    auto queued = table.dispatch("inject_input", Json{{"event", event}});
    if (!queued) return queued;
    thread.wait_idle();
    std::lock_guard lock(failures_mutex);
    if (failures.empty()) return queued;
    const std::string error = failures.front();
    failures.clear();
    return fail(error);
  }
  Result<Json> run(const char* event_json) { return inject(Json::parse(event_json)); }
};

Json key(const char* type, const char* code, bool ctrl, bool alt, bool shift, bool meta, const char* k = "x") {
  return Json{{"type", type}, {"key", k},       {"code", code},     {"ctrlKey", ctrl},
              {"altKey", alt}, {"shiftKey", shift}, {"metaKey", meta}};
}

Json text(const std::string& t) { return Json{{"type", "text"}, {"text", t}}; }

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

// --- virtual desktop metrics -------------------------------------------------

TEST(VirtualDesktop, BoundingBoxOfAllDisplays) {
  capture::FakeDisplays d;
  d.displays = {{1, {0, 0, 1440, 900}, true}};
  EXPECT_EQ(input::to_json(input::virtual_desktop_metrics(d)).dump(),
            R"({"left":0,"top":0,"width":1440,"height":900})");
  d.displays.push_back({2, {1440, -180, 1920, 1080}});
  EXPECT_EQ(input::to_json(input::virtual_desktop_metrics(d)).dump(),
            R"({"left":0,"top":-180,"width":3360,"height":1080})");
  // Not edge to edge: the gap is inside the box.
  d.displays = {{1, {-1000.9, 50.5, 800, 600}}, {2, {2000, 0, 100.99, 100}}};
  EXPECT_EQ(input::virtual_desktop_metrics(d), (input::VirtualDesktopMetrics{-1000, 0, 3100, 650}));
}

TEST(VirtualDesktop, FallbackAndDegenerateDisplays) {
  const input::VirtualDesktopMetrics fallback{0, 0, 1920, 1080};
  capture::FakeDisplays d;
  EXPECT_EQ(input::virtual_desktop_metrics(d), fallback);  // no display
  d.displays = {{1, {0, 0, 1440, 900}}};
  d.error_code = 1001;
  EXPECT_EQ(input::virtual_desktop_metrics(d), fallback);
  d.error_code = 0;
  d.vanish_on_second_call = 1;  // gone between the two calls
  EXPECT_EQ(input::virtual_desktop_metrics(d), fallback);
  d.vanish_on_second_call = 0;
  // Zero-sized and NaN bounds still give at least 1 x 1.
  d.displays = {{1, {5, 7, 0, std::nan("")}}};
  EXPECT_EQ(input::virtual_desktop_metrics(d), (input::VirtualDesktopMetrics{5, 7, 1, 1}));
  // Sizes beyond 32 bits saturate instead of wrapping around.
  d.displays = {{1, {2e9, -2e9, 1e12, 1e12}}};
  const auto huge = input::virtual_desktop_metrics(d);
  EXPECT_EQ(huge.left, 2000000000);
  EXPECT_EQ(huge.width, std::numeric_limits<int32_t>::max() - 2000000000);
  EXPECT_GT(huge.height, 0);
}

TEST(VirtualDesktop, Command) {
  Fixture f;
  auto result = f.table.dispatch("get_virtual_desktop_metrics", Json::object());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->dump(), R"({"left":0,"top":-180,"width":3360,"height":1080})");
  f.displays.error_code = 7;
  EXPECT_EQ(f.table.dispatch("get_virtual_desktop_metrics", Json::object())->dump(),
            R"({"left":0,"top":0,"width":1920,"height":1080})");
}

// --- mapping -----------------------------------------------------------------

TEST(InputMapping, FractionsOfTheRectangle) {
  struct Case {
    ScreenRect rect;
    double x, y;
    Point expected;
  } cases[] = {
      {{100, 50, 1000, 800}, 0.5, 0.25, {600, 250}},
      {{100, 50, 1000, 800}, 1, 1, {1100, 850}},  // first point past the edge
      {{100, 50, 1000, 800}, -0.2, -5, {100, 50}},
      {{100, 50, 1000, 800}, 1.7, 99, {1100, 850}},
      {{0, 0, 1001, 801}, 0.5, 0.5, {501, 401}},  // halves away from zero
      {{-1001, -801, 1001, 801}, 0.5, 0.5, {-500, -400}},
      {{10, 20, 0, 1}, 0.49, 0.49, {10, 20}},
      {{10, 20, 0, 1}, 0.5, 0.5, {11, 21}},
      {{10, 20, 1, 0}, 0.9999, 0.2, {11, 20}},
      {{10, 20, -50, 1}, 1, 1, {11, 21}},
      {{std::numeric_limits<int32_t>::max() - 5, 0, 1000, 10}, 1, 1,
       {std::numeric_limits<int32_t>::max(), 10}},
  };
  for (const auto& c : cases) {
    const Point p = input::map_point(c.x, c.y, c.rect);
    EXPECT_EQ(p, c.expected) << c.rect.left << "," << c.rect.top << " " << c.rect.width << "x" << c.rect.height
                             << " @" << c.x << "," << c.y << " -> " << p.x << "," << p.y;
  }
}

TEST(InputMapping, TargetOrVirtualDesktop) {
  Fixture f;
  // No target: the (0, -180, 3360, 1080) desktop.
  ASSERT_TRUE(f.run(R"({"type":"mouse_move","x":0.5,"y":0.5})"));
  f.target.set(ScreenRect{100, 50, 1000, 800});
  ASSERT_TRUE(f.run(R"({"type":"mouse_move","x":0.5,"y":0.25})"));
  f.target.set(std::nullopt);  // as after stop_stream
  ASSERT_TRUE(f.run(R"({"type":"mouse_move","x":1,"y":1})"));
  // The desktop is read afresh for every event.
  f.displays.displays.pop_back();
  ASSERT_TRUE(f.run(R"({"type":"mouse_move","x":1,"y":1})"));
  EXPECT_EQ(f.system.log(),
            (Lines{"mouse 5 0 (1680,360)", "mouse 5 0 (600,250)", "mouse 5 0 (3360,900)", "mouse 5 0 (1440,900)"}));
  // What the backend is handed: the point on the monitor, and the monitor.
  using input::MonitorPoint;
  EXPECT_EQ(f.system.pointer_targets,
            (std::vector<MonitorPoint>{{1680, 540, {0, -180, 3360, 1080}},
                                       {500, 200, {100, 50, 1000, 800}},
                                       {3360, 1080, {0, -180, 3360, 1080}},
                                       {1440, 900, {0, 0, 1440, 900}}}));
}

// --- pointer sequences ---------------------------------------------------------

TEST(PointerInjection, ButtonsAndClicks) {
  Fixture f;
  f.target.set(ScreenRect{0, 0, 1000, 1000});
  for (const char* e : {
           R"({"type":"mouse_down","button":"left","x":0.1,"y":0.1})",
           R"({"type":"mouse_up","button":"left","x":0.1,"y":0.1})",
           R"({"type":"mouse_down","button":"left","x":0.1,"y":0.1})",
           R"({"type":"mouse_up","button":"left","x":0.1,"y":0.1})",
           R"({"type":"mouse_down","button":"right","x":0.2,"y":0.2})",
           R"({"type":"mouse_up","button":"right","x":0.2,"y":0.2})",
           R"({"type":"mouse_down","button":"middle","x":0.3,"y":0.3})",
           R"({"type":"mouse_up","button":"middle","x":0.3,"y":0.3})",
           R"({"type":"mouse_down","button":"Right","x":0.4,"y":0.4})",
           R"({"type":"mouse_up","button":"Right","x":0.4,"y":0.4})",
           R"({"type":"mouse_down","button":"","x":0.5,"y":0.5})",
       }) {
    ASSERT_TRUE(f.run(e)) << e;
  }
  EXPECT_EQ(f.system.log(), (Lines{
                                "mouse 5 0 (100,100)", "mouse 1 0 (100,100)", "mouse 2 0 (100,100)",
                                "mouse 5 0 (100,100)", "mouse 1 0 (100,100)", "mouse 2 0 (100,100)",
                                "mouse 5 0 (200,200)", "mouse 3 1 (200,200)", "mouse 4 1 (200,200)",
                                "mouse 5 0 (300,300)", "mouse 25 2 (300,300)", "mouse 26 2 (300,300)",
                                // Capitalised "Right" is not "right": the left button.
                                "mouse 5 0 (400,400)", "mouse 1 0 (400,400)", "mouse 2 0 (400,400)",
                                "mouse 5 0 (500,500)", "mouse 1 0 (500,500)",
                            }));
  // One source per posted event, each released.
  EXPECT_EQ(f.system.sources_created, static_cast<int>(f.system.posted.size()));
  EXPECT_EQ(f.system.live_sources, 0);
}

TEST(PointerInjection, OwnWindowsTakeNoPressOrScroll) {
  Fixture f;
  f.target.set(ScreenRect{0, 0, 1000, 1000});
  f.system.windows = std::vector<input::WindowInfo>{
      {std::nullopt, input::WindowBounds{0, 0, 1000, 1000}},  // no owner: skipped
      {7, std::nullopt},                                       // no bounds: skipped
      {kOwnPid, input::WindowBounds{100, 100, 200, 200}},      // ours, in front
      {99, input::WindowBounds{0, 0, 1000, 1000}},             // someone else's, behind
  };
  ASSERT_TRUE(f.run(R"({"type":"mouse_down","button":"left","x":0.15,"y":0.15})"));
  ASSERT_TRUE(f.run(R"({"type":"mouse_up","button":"left","x":0.15,"y":0.15})"));
  ASSERT_TRUE(f.run(R"({"type":"mouse_wheel","deltaX":0,"deltaY":120,"x":0.15,"y":0.15})"));
  ASSERT_TRUE(f.run(R"({"type":"mouse_move","x":0.15,"y":0.15})"));
  // Right edge is outside our window (x < X + Width): the other window decides.
  ASSERT_TRUE(f.run(R"({"type":"mouse_down","button":"left","x":0.3,"y":0.15})"));
  EXPECT_EQ(f.system.log(), (Lines{
                                "mouse 5 0 (150,150)",  // move, no press
                                "mouse 2 0 (150,150)",  // the release still goes out
                                "mouse 5 0 (150,150)",  // move, no scroll
                                "mouse 5 0 (150,150)",
                                "mouse 5 0 (300,150)", "mouse 1 0 (300,150)",
                            }));
  // Only presses and scrolls read the window list.
  EXPECT_EQ(f.system.window_list_reads, 3);
}

TEST(PointerInjection, FrontMostWindowDecidesEvenOverOurs) {
  Fixture f;
  f.target.set(ScreenRect{0, 0, 1000, 1000});
  f.system.windows = std::vector<input::WindowInfo>{
      {99, input::WindowBounds{0, 0, 500, 500}},
      {kOwnPid, input::WindowBounds{0, 0, 1000, 1000}},
  };
  ASSERT_TRUE(f.run(R"({"type":"mouse_down","button":"left","x":0.1,"y":0.1})"));
  ASSERT_TRUE(f.run(R"({"type":"mouse_down","button":"left","x":0.6,"y":0.6})"));
  // An unreadable window list lets the press through.
  f.system.windows = std::nullopt;
  ASSERT_TRUE(f.run(R"({"type":"mouse_down","button":"left","x":0.6,"y":0.6})"));
  EXPECT_EQ(f.system.log(), (Lines{"mouse 5 0 (100,100)", "mouse 1 0 (100,100)", "mouse 5 0 (600,600)",
                                   "mouse 5 0 (600,600)", "mouse 1 0 (600,600)"}));
}

TEST(PointerInjection, WheelStepsBySignOnly) {
  Fixture f;
  f.target.set(ScreenRect{0, 0, 100, 100});
  for (const char* e : {
           R"({"type":"mouse_wheel","deltaX":0,"deltaY":120,"x":0.5,"y":0.5})",
           R"({"type":"mouse_wheel","deltaX":0,"deltaY":-0.5,"x":0.5,"y":0.5})",
           R"({"type":"mouse_wheel","deltaX":40,"deltaY":0,"x":0.5,"y":0.5})",
           R"({"type":"mouse_wheel","deltaX":-1e9,"deltaY":3,"x":0.5,"y":0.5})",
           R"({"type":"mouse_wheel","deltaX":0,"deltaY":0,"x":0.5,"y":0.5})",
       }) {
    ASSERT_TRUE(f.run(e)) << e;
  }
  EXPECT_EQ(f.system.log(), (Lines{"mouse 5 0 (50,50)", "scroll -3 0", "mouse 5 0 (50,50)", "scroll 3 0",
                                   "mouse 5 0 (50,50)", "scroll 0 -3", "mouse 5 0 (50,50)", "scroll -3 3",
                                   "mouse 5 0 (50,50)"}));
}

TEST(PointerInjection, Failures) {
  struct Case {
    const char* event;
    int source_budget;
    int event_budget;
    const char* error;
    Lines posted;
  } cases[] = {
      {R"({"type":"mouse_move","x":0,"y":0})", 0, -1, input::kNoSourceError, {}},
      {R"({"type":"mouse_move","x":0,"y":0})", -1, 0, input::kNoMouseEventError, {}},
      // The move fails: no press follows.
      {R"({"type":"mouse_down","button":"left","x":0,"y":0})", 0, -1, input::kNoSourceError, {}},
      // The move stays posted when the press fails.
      {R"({"type":"mouse_down","button":"left","x":0,"y":0})", 1, -1, input::kNoSourceError, {"mouse 5 0 (0,0)"}},
      {R"({"type":"mouse_down","button":"left","x":0,"y":0})", -1, 1, input::kNoMouseEventError,
       {"mouse 5 0 (0,0)"}},
      {R"({"type":"mouse_up","button":"left","x":0,"y":0})", 0, -1, input::kNoSourceError, {}},
      {R"({"type":"mouse_wheel","deltaX":0,"deltaY":1,"x":0,"y":0})", 1, -1, input::kNoSourceError,
       {"mouse 5 0 (0,0)"}},
      {R"({"type":"mouse_wheel","deltaX":0,"deltaY":1,"x":0,"y":0})", -1, 1, input::kNoScrollEventError,
       {"mouse 5 0 (0,0)"}},
      // Nothing to scroll: no source is needed.
      {R"({"type":"mouse_wheel","deltaX":0,"deltaY":0,"x":0,"y":0})", 1, -1, nullptr, {"mouse 5 0 (0,0)"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.target.set(ScreenRect{0, 0, 10, 10});
    f.system.source_budget = c.source_budget;
    f.system.event_budget = c.event_budget;
    auto result = f.run(c.event);
    if (c.error == nullptr) {
      EXPECT_TRUE(result) << c.event;
    } else {
      ASSERT_FALSE(result) << c.event;
      EXPECT_EQ(result.error(), c.error) << c.event;
    }
    EXPECT_EQ(f.system.log(), c.posted) << c.event;
    EXPECT_EQ(f.system.live_sources, 0);
  }
}

// --- keys ----------------------------------------------------------------------

TEST(KeyInjection, TableIsComplete) {
  EXPECT_EQ(input::key_table().size(), 83u);
  const std::pair<const char*, int> samples[] = {
      {"KeyA", 0},       {"KeyB", 11},       {"KeyM", 46},    {"Digit5", 23},      {"Digit6", 22},
      {"Digit0", 29},    {"Backquote", 50},  {"Enter", 36},   {"NumpadEnter", 36}, {"Backspace", 51},
      {"Delete", 117},   {"MetaRight", 54},  {"MetaLeft", 55}, {"ControlRight", 62}, {"F1", 122},
      {"F12", 111},      {"ArrowUp", 126},   {"PageDown", 121}};
  for (auto [code, vk] : samples) EXPECT_EQ(input::virtual_key_for(code), vk) << code;
  for (const char* code : {"Numpad5", "NumpadAdd", "keya", "KEYA", "F13", "Insert", "ContextMenu", "IntlBackslash",
                           "Lang1", "MediaPlayPause", "", "Key A"}) {
    EXPECT_EQ(input::virtual_key_for(code), std::nullopt) << code;
  }
}

TEST(KeyInjection, VirtualKeysAndFlags) {
  Fixture f;
  const Json events[] = {
      key("key_down", "KeyC", false, false, false, true),
      key("key_down", "KeyC", true, false, false, false),
      key("key_down", "KeyC", true, true, true, true),
      key("key_down", "KeyC", false, true, false, false),
      key("key_down", "KeyC", false, false, true, false),
      key("key_up", "KeyC", false, false, false, false),
      key("key_down", "ShiftLeft", false, false, true, false),
      key("key_up", "ShiftLeft", false, false, false, false),
      key("key_down", "NumpadEnter", false, false, false, false),
      key("key_down", "Numpad5", false, false, false, false),
      key("key_down", "keya", false, false, false, false),
      key("key_down", "KeyA", false, false, false, false, "ㅁ"),  // "key" plays no part
  };
  for (const Json& e : events) ASSERT_TRUE(f.inject(e)) << e.dump();
  EXPECT_EQ(f.system.log(), (Lines{"key 8 down 0x100000", "key 8 down 0x40000", "key 8 down 0x1e0000",
                                   "key 8 down 0x80000", "key 8 down 0x20000", "key 8 up 0x0",
                                   "key 56 down 0x20000", "key 56 up 0x0", "key 36 down 0x0", "key 0 down 0x0"}));
  // Dropped codes did not even create a source.
  EXPECT_EQ(f.system.sources_created, 10);
}

TEST(KeyInjection, Failures) {
  Fixture f;
  f.system.source_budget = 0;
  auto result = f.inject(key("key_down", "KeyA", false, false, false, false));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), input::kNoSourceError);
  // An unmapped code succeeds even without a source.
  EXPECT_TRUE(f.inject(key("key_down", "Numpad5", false, false, false, false)));
  f.system.source_budget = -1;
  f.system.event_budget = 0;
  result = f.inject(key("key_up", "KeyA", false, false, false, false));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), input::kNoKeyEventError);
  EXPECT_TRUE(f.system.posted.empty());
}

// --- text ----------------------------------------------------------------------

TEST(TextInjection, ChunksOfTwentyScalars) {
  struct Case {
    std::string text;
    Lines posted;
  } cases[] = {
      {"", {}},
      {"안녕하세요", {"unicode 0 down 5", "unicode 0 up 5"}},
      {repeat("a", 45),
       {"unicode 0 down 20", "unicode 0 up 20", "unicode 0 down 20", "unicode 0 up 20", "unicode 0 down 5",
        "unicode 0 up 5"}},
      {repeat("가", 20), {"unicode 0 down 20", "unicode 0 up 20"}},
      {repeat("가", 21), {"unicode 0 down 20", "unicode 0 up 20", "unicode 0 down 1", "unicode 0 up 1"}},
      // Twenty emoji outside the BMP: still one chunk, of 40 UTF-16 units.
      {repeat("🙂", 20), {"unicode 0 down 40", "unicode 0 up 40"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.inject(text(c.text))) << c.text;
    EXPECT_EQ(f.system.log(), c.posted) << c.text;
    for (const auto& e : f.system.posted) EXPECT_EQ(e.flags, 0u);
  }
}

TEST(TextInjection, StringsCarryTheExactUnits) {
  Fixture f;
  ASSERT_TRUE(f.inject(text("안녕 ok 🙂")));
  ASSERT_EQ(f.system.posted.size(), 2u);
  const std::u16string expected = u"안녕 ok 🙂";
  EXPECT_EQ(f.system.posted[0].text, expected);
  EXPECT_TRUE(f.system.posted[0].down);
  EXPECT_EQ(f.system.posted[1].text, expected);
  EXPECT_FALSE(f.system.posted[1].down);

  // A base letter in 20th place and its combining mark in 21st are cut apart.
  Fixture g;
  ASSERT_TRUE(g.inject(text(repeat("x", 19) + "e\u0301z")));
  ASSERT_EQ(g.system.posted.size(), 4u);
  EXPECT_EQ(g.system.posted[0].text, std::u16string(19, u'x') + u"e");
  EXPECT_EQ(g.system.posted[2].text, u"\u0301z");
  EXPECT_EQ(g.system.posted[3].text, u"\u0301z");
}

TEST(TextInjection, FailureMidTextKeepsEarlierChunks) {
  // Sources for chunk 1 down and up and chunk 2 down; chunk 2's up fails.
  Fixture f;
  f.system.source_budget = 3;
  auto result = f.inject(text(repeat("a", 45)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), input::kNoSourceError);
  EXPECT_EQ(f.system.log(), (Lines{"unicode 0 down 20", "unicode 0 up 20", "unicode 0 down 20"}));
  EXPECT_EQ(f.system.live_sources, 0);

  Fixture g;
  g.system.event_budget = 2;
  result = g.inject(text(repeat("a", 45)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), input::kNoKeyEventError);
  EXPECT_EQ(g.system.log(), (Lines{"unicode 0 down 20", "unicode 0 up 20"}));
}

TEST(TextInjection, Utf8Scalars) {
  EXPECT_EQ(input::utf8_scalars("a\xED\x95\x9C\xF0\x9F\x99\x82"), U"a한🙂");
  // Malformed input becomes U+FFFD, one per bad sequence, never dropped text.
  EXPECT_EQ(input::utf8_scalars("a\xFF" "b"), U"a\uFFFDb");
  EXPECT_EQ(input::utf8_scalars("\xE0\x80\x80x"), U"\uFFFDx");        // overlong
  EXPECT_EQ(input::utf8_scalars("\xED\xA0\x80x"), U"\uFFFDx");        // surrogate
  EXPECT_EQ(input::utf8_scalars("\xE3\x81" "x"), U"\uFFFDx");          // truncated
  EXPECT_EQ(input::utf8_scalars("\xF4\x90\x80\x80"), U"\uFFFD");       // past U+10FFFF
  EXPECT_EQ(input::to_utf16(U"\U0010FFFF"), u"\U0010FFFF");
}
