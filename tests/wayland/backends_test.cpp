// The GNOME backends as the shell gets them from the platform's factory:
// displays, capture and input through GnomeService, against headless mutter
// and the test client.
#include <gtest/gtest.h>

#include <QDBusMessage>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "capture/capture_loop.h"
#include "capture/monitors.h"
#include "input/keys.h"
#include "platform/gnome/display_config.h"
#include "platform/gnome/gnome_backends.h"
#include "platform/x11/displays_x11.h"
#include "platform/x11/input_x11.h"
#include "wayland/gnome_stack.h"
#include "wayland/test_client.h"

namespace palomir::platform::gnome {
namespace {

using namespace std::chrono_literals;
using testing::GnomeStack;
using testing::TestClient;

constexpr uint32_t kBackground = 0x3366cc;

uint32_t rgb_at(const std::vector<uint8_t>& bgrx, uint32_t width, uint32_t x, uint32_t y) {
  const uint8_t* p = bgrx.data() + (size_t{y} * width + x) * 4;
  return uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

QString introspect(QDBusConnection bus, const QString& service, const QString& path) {
  auto call = QDBusMessage::createMethodCall(service, path, "org.freedesktop.DBus.Introspectable", "Introspect");
  return bus.call(call, QDBus::Block, 5000).arguments().value(0).toString();
}

bool has_sessions(QDBusConnection bus) {
  return introspect(bus, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop").contains("<node name=\"Session") ||
         introspect(bus, "org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast").contains("<node name=\"Session");
}

// A stack with the client fullscreen on the primary, the service and the
// backends made as the factory makes them.
struct Backends {
  explicit Backends(GnomeStack::Options options = {}, const std::string& layout = {}) {
    options.xkb_layout = layout;
    stack = GnomeStack::start(options);
    client = TestClient::start(stack->wayland_socket(), "3366cc");
    auto started = GnomeService::start({stack->bus(), stack->pipewire_socket()});
    if (!started) throw std::runtime_error("service: " + started.error());
    service = *started;
    capture = std::make_shared<GnomeCaptureBackend>(service);
    input = std::make_unique<GnomeInputSystem>(service, nullptr);
  }
  ~Backends() {
    grabber.reset();
    input.reset();
    capture.reset();
    service.reset();
    client.reset();
  }

  capture::DisplayId main() { return capture->displays().main_display(); }

  // Starts the share with a first grab, then waits until the client has
  // the seat's pointer and keyboard (a headless seat has them only once
  // the session's virtual devices exist) and the keyboard's focus.
  std::vector<uint8_t> start_share() {
    grabber = capture->open_grabber();
    std::vector<uint8_t> image;
    auto size = grabber->grab(main(), image);
    if (!size) throw std::runtime_error("no first grab: " + grabber->lost().value_or("") + "\n" + stack->log());
    bool pointer = false, keyboard = false, focus = false;
    while (!pointer || !keyboard || !focus) {
      auto line = client->wait_line([](const std::string& l) { return l.starts_with("seat ready ") || l == "keyboard enter"; }, 30s);
      if (line.empty()) throw std::runtime_error("the client's seat did not get ready");
      (line == "seat ready pointer" ? pointer : line == "seat ready keyboard" ? keyboard : focus) = true;
    }
    return image;
  }

  std::unique_ptr<GnomeStack> stack;
  std::unique_ptr<TestClient> client;
  std::shared_ptr<GnomeService> service;
  std::shared_ptr<GnomeCaptureBackend> capture;
  std::unique_ptr<GnomeInputSystem> input;
  std::unique_ptr<capture::Grabber> grabber;
};

TEST(GnomeBackends, DisplaysAreMuttersLogicalMonitorsWithNumbersThatStay) {
  GnomeStack::Options options;
  options.monitors = {"1280x720", "800x600"};
  Backends b(options);
  auto config = DisplayConfig::open(b.stack->bus());
  ASSERT_TRUE(config) << config.error();
  auto want = (*config)->monitors();
  ASSERT_TRUE(want) << want.error();
  ASSERT_EQ(want->size(), 2u);

  capture::DisplayService& displays = b.capture->displays();
  for (int round = 0; round < 2; ++round) {
    uint32_t count = 0;
    ASSERT_EQ(displays.active_display_list(0, nullptr, &count), 0);
    ASSERT_EQ(count, 2u);
    capture::DisplayId ids[2] = {};
    ASSERT_EQ(displays.active_display_list(2, ids, &count), 0);
    EXPECT_EQ(ids[0], displays.main_display());
    EXPECT_EQ(ids[0], 1u);
    EXPECT_EQ(ids[1], 2u);
    for (size_t i = 0; i < 2; ++i) {
      const capture::DisplayBounds got = displays.bounds(ids[i]);
      const Monitor& m = (*want)[i];
      EXPECT_EQ(got.x, m.x);
      EXPECT_EQ(got.y, m.y);
      EXPECT_EQ(got.width, m.width);
      EXPECT_EQ(got.height, m.height);
      EXPECT_FALSE(displays.is_builtin(ids[i]));
    }
  }
  // The design's numbering: position in the list, main display first.
  auto listed = capture::list_monitors(displays);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].width, 800);
}

TEST(GnomeBackends, GrabsAreTheClientsPixelsAndPartialReadsEqualAWholeGrab) {
  Backends b;
  std::vector<uint8_t> first = b.start_share();
  ASSERT_EQ(first.size(), size_t{1280} * 720 * 4);
  // The share may start before mutter shows the client's first paint (its
  // window still mapping): wait on frames until the client fills the screen,
  // for at most 10 s.
  const auto client_shown = [&] {
    for (auto [x, y] : {std::pair{0u, 0u}, {1279u, 719u}, {640u, 360u}})
      if (rgb_at(first, 1280, x, y) != kBackground) return false;
    return true;
  };
  {
    std::jthread watchdog([&](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, stop, 10s, [&] { return stop.stop_requested(); })) b.grabber->interrupt();
    });
    for (int i = 0; i < 600 && !client_shown(); ++i) {
      capture::Damage d;
      b.grabber->changes(b.main(), d, true);
      ASSERT_TRUE(b.grabber->grab(b.main(), first));
      if (d.empty()) break;  // the watchdog: no frame came
    }
  }
  for (auto [x, y] : {std::pair{0u, 0u}, {1279u, 719u}, {640u, 360u}}) ASSERT_EQ(rgb_at(first, 1280, x, y), kBackground);

  capture::Damage seen;
  b.grabber->changes(b.main(), seen, false);  // whatever came before the change
  b.client->send("rect 600 300 50 40 00ff00");
  ASSERT_FALSE(b.client->wait_prefix("painted 1").empty());
  // Frames arrive on change; wait until what changed covers the patch.
  capture::Damage changed;
  std::vector<uint8_t> patched = first;
  const capture::GrabSize size{1280, 720};
  for (int i = 0; i < 50; ++i) {
    capture::Damage d;
    b.grabber->changes(b.main(), d, true);
    ASSERT_FALSE(d.whole());
    ASSERT_TRUE(b.grabber->read_rects(b.main(), size, d.rects()));
    b.grabber->place_rects(patched);
    for (const auto& r : d.rects()) changed.add(r);
    if (rgb_at(patched, 1280, 649, 339) == 0x00ff00 && rgb_at(patched, 1280, 600, 300) == 0x00ff00) break;
  }
  EXPECT_EQ(rgb_at(patched, 1280, 650, 340), kBackground);
  uint64_t covered = 0;
  for (const auto& r : changed.rects()) covered += capture::overlap_area(r, {600, 300, 50, 40});
  EXPECT_GE(covered, 50u * 40u);
  // Only what changed was read: far from the whole screen.
  uint64_t area = 0;
  for (const auto& r : changed.rects()) area += capture::area(r);
  EXPECT_LT(area, uint64_t{1280} * 720 / 4);

  std::vector<uint8_t> whole;
  ASSERT_TRUE(b.grabber->grab(b.main(), whole));
  EXPECT_TRUE(whole == patched) << "partial reads differ from a whole grab";

  // A still screen gives nothing: observed for a bounded time.
  std::jthread stopper([&](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, 700ms, [] { return false; });
    b.grabber->interrupt();
  });
  capture::Damage still;
  b.grabber->changes(b.main(), still, true);
  EXPECT_TRUE(still.empty());
}

TEST(GnomeBackends, InputReachesTheClientOnTheSharedMonitor) {
  Backends b;
  b.start_share();
  auto source = b.input->create_source();
  ASSERT_TRUE(source);
  using input::MouseButton;
  using input::MouseEventType;
  // Points on the shared monitor, the primary at 0,0.
  const auto on = [](int32_t x, int32_t y) { return input::MonitorPoint{x, y, {0, 0, 1280, 720}}; };

  b.client->mark();
  ASSERT_TRUE(b.input->post_mouse(*source, MouseEventType::kMoved, MouseButton::kLeft, on(321, 211)));
  EXPECT_FALSE(b.client->wait_line([](const std::string& l) { return l == "motion 321.00 211.00" || l == "pointer enter 321.00 211.00"; }).empty());
  ASSERT_TRUE(b.input->post_mouse(*source, MouseEventType::kRightDown, MouseButton::kRight, on(321, 211)));
  ASSERT_TRUE(b.input->post_mouse(*source, MouseEventType::kRightUp, MouseButton::kRight, on(321, 211)));
  EXPECT_EQ(b.client->wait_prefix("button "), "button 273 pressed");
  EXPECT_EQ(b.client->wait_prefix("button "), "button 273 released");
  // Off the monitor: its nearest edge.
  ASSERT_TRUE(b.input->post_mouse(*source, MouseEventType::kMoved, MouseButton::kLeft, on(5000, -20)));
  EXPECT_FALSE(b.client->wait_line([](const std::string& l) { return l == "motion 1279.00 0.00"; }).empty());

  // One step up is Wayland's -1 on the vertical axis.
  ASSERT_TRUE(b.input->post_scroll(*source, 1, 0));
  EXPECT_EQ(b.client->wait_prefix("axis_discrete "), "axis_discrete 0 -1");
  ASSERT_TRUE(b.input->post_scroll(*source, 0, -1));
  EXPECT_EQ(b.client->wait_prefix("axis_discrete "), "axis_discrete 1 1");

  // The key by position, the event's flags as modifiers around it.
  const uint16_t key_a = *input::virtual_key_for("KeyA");
  ASSERT_TRUE(b.input->post_key(*source, key_a, true, input::kFlagShift));
  ASSERT_TRUE(b.input->post_key(*source, key_a, false, input::kFlagShift));
  ASSERT_TRUE(b.input->post_key(*source, key_a, true, 0));
  ASSERT_TRUE(b.input->post_key(*source, key_a, false, 0));
  // Shift is pressed around both events of the first key (each carries the
  // flag), and the letter follows the level it gives.
  std::vector<std::string> pressed, letters;
  while (letters.size() < 2) {
    auto line = b.client->wait_line([](const std::string& l) { return l.starts_with("key ") && l.find(" pressed ") != std::string::npos; });
    if (line.empty()) break;
    pressed.push_back(line);
    if (!line.starts_with("key 42 ")) letters.push_back(line);
  }
  ASSERT_EQ(letters.size(), 2u);
  EXPECT_TRUE(pressed[0].starts_with("key 42 pressed Shift_L")) << pressed[0];
  EXPECT_TRUE(letters[0].starts_with("key 30 pressed A ")) << letters[0];
  EXPECT_TRUE(letters[1].starts_with("key 30 pressed a ")) << letters[1];

  // Text by keysym, surrogate pairs decoded, CR LF one Return.
  b.client->mark();
  ASSERT_TRUE(b.input->post_unicode(*source, 0, true, u"Az!\r\nq", {}));
  std::string text;
  for (int i = 0; i < 5;) {
    auto line = b.client->wait_line([](const std::string& l) {
      return l.starts_with("key ") && l.find(" pressed ") != std::string::npos && !l.ends_with(" -");
    });
    if (line.empty()) break;
    text += line.substr(line.rfind(' ') + 1) + " ";
    ++i;
  }
  EXPECT_EQ(text, "U+0041 U+007A U+0021 U+000D U+0071 ");
}

TEST(GnomeBackends, TheShareEndsWithItsGrabberAndInputThenFails) {
  Backends b;
  b.start_share();
  ASSERT_TRUE(has_sessions(b.stack->bus()));
  auto source = b.input->create_source();
  ASSERT_TRUE(source);
  b.grabber.reset();
  EXPECT_FALSE(has_sessions(b.stack->bus()));
  EXPECT_EQ(b.service->current_share(), nullptr);
  EXPECT_FALSE(b.input->post_mouse(*source, input::MouseEventType::kMoved, input::MouseButton::kLeft, input::MonitorPoint{1, 1, {0, 0, 1280, 720}}));
}

TEST(GnomeBackends, MutterKilledEndsTheCaptureRunWithItsReason) {
  Backends b;
  b.start_share();
  b.stack->kill_mutter();
  // The waiting capture wakes, the next grab fails for good.
  capture::Damage d;
  b.grabber->changes(b.main(), d, true);
  EXPECT_TRUE(d.whole());
  std::vector<uint8_t> image;
  EXPECT_FALSE(b.grabber->grab(b.main(), image));
  EXPECT_TRUE(b.grabber->lost().has_value());
}

// mutter types a keysym only from a key of the session's layout and drops
// any other while its call succeeds; Xwayland's keymap is the seat's, so the
// agent can tell first. A text with such a character fails whole.
TEST(GnomeBackends, TextTheLayoutCannotTypeFailsWholeAndTypesNothing) {
  GnomeStack::Options options;
  options.xwayland = true;
  Backends b(options, "de");
  ::setenv("XAUTHORITY", b.stack->xauthority().c_str(), 1);
  auto xwayland = std::make_shared<input::X11InputSystem>(b.stack->x_display().c_str());
  b.input = std::make_unique<GnomeInputSystem>(
      b.service, xwayland, [xwayland](std::span<const uint32_t> keysyms) { return xwayland->layout_has(keysyms); });
  b.start_share();
  auto source = b.input->create_source();
  ASSERT_TRUE(source);
  const size_t from = b.client->mark();
  EXPECT_FALSE(b.input->post_unicode(*source, 0, true, u"ok 한글", {}));
  EXPECT_FALSE(b.input->post_unicode(*source, 0, true, u"\U0001F600", {}));
  // German has ß and ö on keys of their own: typed.
  ASSERT_TRUE(b.input->post_unicode(*source, 0, true, u"ßö", {}));
  std::vector<std::string> typed;
  while (typed.size() < 2) {
    auto line = b.client->wait_line([](const std::string& l) {
      return l.starts_with("key ") && l.find(" pressed ") != std::string::npos && !l.ends_with(" -");
    });
    if (line.empty()) break;
    typed.push_back(line.substr(line.rfind(' ') + 1));
  }
  EXPECT_EQ(typed, (std::vector<std::string>{"U+00DF", "U+00F6"}));
  // Nothing of the refused texts reached the client.
  for (const auto& line : b.client->lines_since(from))
    EXPECT_FALSE(line.starts_with("key ") && (line.ends_with(" U+006F") || line.ends_with(" U+006B"))) << line;
}

// The agent's windows are X clients on Xwayland; the own-window refusal
// compares their rectangles, in X's global display points, with points on
// mutter's monitors. Both must be the same space: Xwayland's outputs at
// mutter's logical positions, with mutter's primary as X's.
TEST(GnomeBackends, XwaylandsMonitorsAreMuttersInTheSameGlobalPoints) {
  GnomeStack::Options options;
  options.monitors = {"1280x720", "800x600"};
  options.xwayland = true;
  Backends b(options);
  ::setenv("XAUTHORITY", b.stack->xauthority().c_str(), 1);
  capture::X11Displays x(b.stack->x_display().c_str());
  const auto bounds_of = [](capture::DisplayService& d) {
    std::vector<std::tuple<double, double, double, double>> out;
    capture::DisplayId ids[4] = {};
    uint32_t count = 0;
    if (d.active_display_list(4, ids, &count) != 0) return out;
    for (uint32_t i = 0; i < count; ++i) {
      const auto r = d.bounds(ids[i]);
      out.emplace_back(r.x, r.y, r.width, r.height);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto want = bounds_of(b.capture->displays());
  ASSERT_EQ(want.size(), 2u);
  EXPECT_EQ(bounds_of(x), want);
  const auto main = b.capture->displays().bounds(b.capture->displays().main_display());
  const auto x_main = x.bounds(x.main_display());
  EXPECT_EQ(std::tie(x_main.x, x_main.y, x_main.width), std::tie(main.x, main.y, main.width));
}

TEST(GnomeModifiers, FlagsPressWhatIsMissingAndLiftWhatIsHeld) {
  using input::kFlagCommand;
  using input::kFlagControl;
  using input::kFlagShift;
  const struct {
    input::EventFlags flags;
    std::set<uint32_t> held;
    uint32_t key;
    std::vector<uint32_t> press, release;
  } cases[] = {
      {0, {}, 30, {}, {}},
      {kFlagShift, {}, 30, {42}, {}},
      {kFlagShift, {54}, 30, {}, {}},             // right Shift already down
      {0, {42, 54}, 30, {}, {42, 54}},            // both Shifts lifted around it
      {kFlagControl | kFlagCommand, {}, 46, {29, 125}, {}},
      {0, {}, 42, {}, {}},                        // the Shift key itself
      {kFlagShift, {}, 54, {}, {}},
  };
  for (const auto& c : cases) {
    const ModifierPlan plan = plan_modifiers(c.flags, c.held, c.key);
    EXPECT_EQ(plan.press, c.press);
    EXPECT_EQ(plan.release, c.release);
  }
}

TEST(GnomeStreamPoint, PointsScaleToTheStreamAndStayInside) {
  Monitor m;
  m.width = 1280;
  m.height = 720;
  const struct {
    double x, y;
    uint32_t w, h;
    double sx, sy;
  } cases[] = {
      {10, 20, 1280, 720, 10, 20},     {640.5, 0, 2560, 1440, 1281, 0}, {-5, 800, 1280, 720, 0, 719},
      {1e9, -1e9, 1280, 720, 1279, 0}, {std::nan(""), 3, 1280, 720, 0, 3},
  };
  for (const auto& c : cases) {
    const StreamPoint p = to_stream(c.x, c.y, m, c.w, c.h);
    EXPECT_DOUBLE_EQ(p.x, c.sx);
    EXPECT_DOUBLE_EQ(p.y, c.sy);
  }
}

}  // namespace
}  // namespace palomir::platform::gnome
