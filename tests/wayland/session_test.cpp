// Capture and input through mutter's own RemoteDesktop + ScreenCast session,
// checked against what the test client paints and logs.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "platform/gnome/dbus_wait.h"
#include "platform/gnome/remote_session.h"
#include "platform/pipewire/stream_consumer.h"
#include "wayland/frame_sink.h"
#include "wayland/gnome_stack.h"
#include "wayland/test_client.h"

namespace palomir::platform::gnome {
namespace {

using namespace std::chrono_literals;
using pipewire::StreamConsumer;
using testing::FrameSink;
using testing::GnomeStack;
using testing::TestClient;

constexpr uint32_t kBackground = 0x3366cc;
constexpr uint32_t kPatch = 0xff8800;

// One session on a 1280x720 monitor with the client fullscreen on it, and
// its stream consumed.
struct Live {
  explicit Live(const std::string& layout = {}, CursorMode cursor = CursorMode::hidden) {
    GnomeStack::Options options;
    options.xkb_layout = layout;
    stack = GnomeStack::start(options);
    client = TestClient::start(stack->wayland_socket(), "3366cc");
    auto started = RemoteSession::start(stack->bus(), "Meta-0", cursor);
    if (!started) throw std::runtime_error("session: " + started.error() + "\n" + stack->log());
    session = std::move(*started);
    auto opened = StreamConsumer::open(session->node_id(), sink.callbacks(), stack->pipewire_socket());
    if (!opened) throw std::runtime_error("consumer: " + opened.error());
    consumer = std::move(*opened);
    // A headless seat has no pointer or keyboard until the session's
    // virtual ones exist; the client binds them when the seat says so, and
    // events sent before that reach no one. (A desktop with a real mouse and
    // keyboard has its clients bound long before.) Wait for both, and for
    // the keyboard's focus.
    bool pointer = false, keyboard = false, focus = false;
    while (!pointer || !keyboard || !focus) {
      auto line = client->wait_line([](const std::string& l) { return l.starts_with("seat ready ") || l == "keyboard enter"; }, 30s);
      if (line.empty()) {
        std::string lines;
        for (const auto& l : client->lines()) lines += "  " + l + "\n";
        throw std::runtime_error("the client's seat did not get ready; its log:\n" + lines);
      }
      (line == "seat ready pointer" ? pointer : line == "seat ready keyboard" ? keyboard : focus) = true;
    }
    // Positions are in the stream's coordinates: let it be negotiated first.
    if (!sink.wait([](const FrameSink& s) { return s.count() > 0; }, 30s))
      throw std::runtime_error("no frame from the stream:\n" + stack->log());
  }
  // Declared in the order they must end: the consumer before the sink it
  // writes to, the session before its bus, the client before its compositor.
  std::unique_ptr<GnomeStack> stack;
  std::unique_ptr<TestClient> client;
  std::unique_ptr<RemoteSession> session;
  FrameSink sink;
  std::unique_ptr<StreamConsumer> consumer;

  ~Live() {
    consumer.reset();
    session.reset();
    client.reset();
  }

  // Waits for a frame in which every listed pixel has its colour.
  bool wait_pixels(const std::vector<std::tuple<int, int, uint32_t>>& want, std::chrono::milliseconds timeout = 10s) {
    return sink.wait(
        [&](const FrameSink& s) {
          if (s.count() == 0) return false;
          for (auto [x, y, rgb] : want)
            if (s.last().at(x, y) != rgb) return false;
          return true;
        },
        timeout);
  }
};

bool covers(const std::vector<pipewire::Rect>& damage, int x, int y, int w, int h) {
  // Every pixel of the rectangle lies in some damage rectangle.
  for (int yy = y; yy < y + h; ++yy)
    for (int xx = x; xx < x + w; ++xx) {
      bool in = false;
      for (const auto& r : damage)
        if (xx >= r.x && xx < r.x + r.width && yy >= r.y && yy < r.y + r.height) in = true;
      if (!in) return false;
    }
  return true;
}

TEST(GnomeCapture, TheFrameHoldsExactlyTheClientsPixels) {
  Live live;
  ASSERT_EQ(live.client->width(), 1280);
  ASSERT_EQ(live.client->height(), 720);
  live.client->send("rect 100 120 200 80 ff8800");
  ASSERT_FALSE(live.client->wait_prefix("painted 1").empty());
  ASSERT_TRUE(live.wait_pixels({{150, 150, kPatch}}));
  const auto shot = live.sink.snapshot();
  ASSERT_EQ(shot.width, 1280);
  ASSERT_EQ(shot.height, 720);
  int wrong = 0;
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x) {
      const bool patch = x >= 100 && x < 300 && y >= 120 && y < 200;
      if (shot.at(x, y) != (patch ? kPatch : kBackground) && wrong++ < 5)
        ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex << shot.at(x, y);
    }
  EXPECT_EQ(wrong, 0);
}

TEST(GnomeCapture, AChangeGivesAFrameCoveringItAndAStillScreenNone) {
  Live live;
  ASSERT_TRUE(live.wait_pixels({{10, 10, kBackground}}));
  live.sink.mark();
  live.client->send("rect 600 300 50 40 00ff00");
  ASSERT_TRUE(live.wait_pixels({{600, 300, 0x00ff00}, {649, 339, 0x00ff00}, {650, 340, kBackground}}));
  std::vector<pipewire::Rect> damage;
  for (const auto& shot : live.sink.marked()) damage.insert(damage.end(), shot.damage.begin(), shot.damage.end());
  EXPECT_TRUE(covers(damage, 600, 300, 50, 40));

  // A screen nobody touches sends nothing: observed for a bounded time.
  live.sink.mark();
  live.sink.wait([](const FrameSink&) { return false; }, 700ms);
  EXPECT_EQ(live.sink.marked().size(), 0u);
}

struct Point {
  double x, y;
};

TEST(GnomeInput, AClickLandsOnTheExactPixelWithEachButton) {
  Live live;
  const Point points[] = {{321, 211}, {0, 0}, {1279, 719}, {640.5, 360.25}};
  for (const auto& p : points) {
    live.client->mark();
    ASSERT_TRUE(live.session->pointer_motion(p.x, p.y));
    char want[64];
    snprintf(want, sizeof want, "motion %.2f %.2f", p.x, p.y);
    // The first move may also bring the pointer's "enter" at that spot.
    char enter[64];
    snprintf(enter, sizeof enter, "pointer enter %.2f %.2f", p.x, p.y);
    EXPECT_FALSE(live.client->wait_line([&](const std::string& l) { return l == want || l == enter; }).empty())
        << want;
  }
  const struct {
    uint32_t button;
    const char* name;
  } buttons[] = {{kButtonLeft, "272"}, {kButtonRight, "273"}, {kButtonMiddle, "274"}};
  for (const auto& b : buttons) {
    live.client->mark();
    ASSERT_TRUE(live.session->pointer_button(b.button, true));
    ASSERT_TRUE(live.session->pointer_button(b.button, false));
    EXPECT_EQ(live.client->wait_prefix("button "), std::string("button ") + b.name + " pressed");
    EXPECT_EQ(live.client->wait_prefix("button "), std::string("button ") + b.name + " released");
  }
}

TEST(GnomeInput, WheelStepsArriveAsDiscreteAxisEvents) {
  Live live;
  ASSERT_TRUE(live.session->pointer_motion(400, 300));
  ASSERT_FALSE(live.client->wait_line([](const std::string& l) { return l == "motion 400.00 300.00" || l == "pointer enter 400.00 300.00"; }).empty());
  const struct {
    Axis axis;
    int steps;
    const char* want;
  } cases[] = {{Axis::vertical, 1, "axis_discrete 0 1"},
               {Axis::vertical, -1, "axis_discrete 0 -1"},
               {Axis::horizontal, 1, "axis_discrete 1 1"},
               {Axis::horizontal, -1, "axis_discrete 1 -1"}};
  for (const auto& c : cases) {
    live.client->mark();
    ASSERT_TRUE(live.session->pointer_axis_discrete(c.axis, c.steps));
    EXPECT_EQ(live.client->wait_prefix("axis_discrete "), c.want);
  }
}

// "key CODE pressed SYM TEXT" lines, pressed only, in order.
std::vector<std::string> pressed_keys(TestClient& client, size_t count) {
  std::vector<std::string> keys;
  while (keys.size() < count) {
    auto line = client.wait_line([](const std::string& l) { return l.starts_with("key ") && l.find(" pressed ") != std::string::npos; });
    if (line.empty()) break;
    keys.push_back(line);
  }
  return keys;
}

// The physical key decides; the session's layout gives the character.
TEST(GnomeInput, KeysByEvdevCodeFollowTheLayout) {
  const struct {
    const char* layout;
    const char* keymap;
    std::vector<std::pair<uint32_t, std::string>> keys;  // evdev code, keysym name
  } layouts[] = {
      {"us", "English (US)", {{16, "q"}, {21, "y"}, {44, "z"}, {12, "minus"}, {39, "semicolon"}, {2, "1"}}},
      {"de", "German", {{16, "q"}, {21, "z"}, {44, "y"}, {12, "ssharp"}, {39, "odiaeresis"}, {2, "1"}}},
  };
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.layout);
    Live live(l.layout);
    for (const auto& [code, _] : l.keys) {
      ASSERT_TRUE(live.session->key_code(code, true));
      ASSERT_TRUE(live.session->key_code(code, false));
    }
    const auto got = pressed_keys(*live.client, l.keys.size());
    // The keymap came with the keyboard, before the keys.
    std::string keymap;
    for (const auto& line : live.client->lines())
      if (line.starts_with("keymap ")) keymap = line;
    EXPECT_EQ(keymap, std::string("keymap ") + l.keymap);
    ASSERT_EQ(got.size(), l.keys.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const std::string want = "key " + std::to_string(l.keys[i].first) + " pressed " + l.keys[i].second + " ";
      EXPECT_TRUE(got[i].starts_with(want)) << got[i] << " / " << want;
    }
  }
}

// Text goes by keysym, character by character; mutter finds the key (and
// the Shift) that gives it under the session's layout, a line break is
// Return. Characters no key of the layout gives (Hangul, emoji, é under us)
// reach no client on mutter 43: it logs "No keycode found for keyval" and
// drops them, and its D-Bus call still succeeds.
TEST(GnomeInput, TextByKeysymArrivesExactly) {
  Live live;
  ASSERT_TRUE(live.session->type_text(U"Az1!~\r\nX"));
  std::string text;
  for (int i = 0; i < 7;) {
    auto line = live.client->wait_line([](const std::string& l) {
      return l.starts_with("key ") && l.find(" pressed ") != std::string::npos && !l.ends_with(" -");
    });
    if (line.empty()) break;
    text += line.substr(line.rfind(' ') + 1) + " ";
    ++i;
  }
  EXPECT_EQ(text, "U+0041 U+007A U+0031 U+0021 U+007E U+000D U+0058 ");
}

// How many nodes of PipeWire's graph pw-dump lists with this id.
bool pipewire_has_node(GnomeStack& stack, uint32_t id) {
  const std::string dump = stack.pw_dump();
  return dump.find("\"id\": " + std::to_string(id) + ",") != std::string::npos;
}

QString introspect(QDBusConnection bus, const QString& service, const QString& path) {
  auto call = QDBusMessage::createMethodCall(service, path, "org.freedesktop.DBus.Introspectable", "Introspect");
  auto reply = bus.call(call, QDBus::Block, 5000);
  return reply.arguments().value(0).toString();
}

TEST(GnomeSession, EndingTheSessionLeavesNoMutterSessionAndNoNode) {
  Live live;
  ASSERT_TRUE(live.wait_pixels({{10, 10, kBackground}}));
  const uint32_t node = live.session->node_id();
  ASSERT_TRUE(pipewire_has_node(*live.stack, node));
  ASSERT_TRUE(introspect(live.stack->bus(), "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop").contains("<node name=\"Session"));
  ASSERT_TRUE(introspect(live.stack->bus(), "org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast").contains("<node name=\"Session"));

  // The session ends first, as when a share stops: the consumer hears its
  // node go.
  live.session.reset();
  EXPECT_TRUE(live.sink.wait([](const FrameSink& s) { return s.ended(); }, 10s));
  live.consumer.reset();
  EXPECT_FALSE(introspect(live.stack->bus(), "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop").contains("<node name=\"Session"));
  EXPECT_FALSE(introspect(live.stack->bus(), "org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast").contains("<node name=\"Session"));
  EXPECT_FALSE(pipewire_has_node(*live.stack, node));
}

TEST(GnomeSession, MutterKilledMidStreamEndsBothSidesAndNothingHangs) {
  Live live;
  ASSERT_TRUE(live.wait_pixels({{10, 10, kBackground}}));
  bool closed = false;
  live.session->on_closed([&] { closed = true; });
  live.stack->kill_mutter();
  EXPECT_TRUE(live.sink.wait([](const FrameSink& s) { return s.ended(); }, 10s));
  EXPECT_TRUE(wait_for([&] { return closed; }, 10s));
  EXPECT_TRUE(live.session->closed());
  EXPECT_FALSE(live.session->key_code(30, true));
  // Destruction (Live's) must not wait on the dead compositor.
}

}  // namespace
}  // namespace palomir::platform::gnome

namespace palomir::platform::gnome {
namespace {

// Each monitor is its own stream, at its own size.
TEST(GnomeCapture, EachMonitorStreamsAtItsOwnSize) {
  GnomeStack::Options options;
  options.monitors = {"1280x720", "800x600"};
  auto stack = GnomeStack::start(options);
  for (const auto& [connector, width, height] : {std::tuple{"Meta-1", 800, 600}, std::tuple{"Meta-0", 1280, 720}}) {
    SCOPED_TRACE(connector);
    auto session = RemoteSession::start(stack->bus(), connector, CursorMode::hidden);
    ASSERT_TRUE(session) << session.error();
    FrameSink sink;
    auto consumer = StreamConsumer::open((*session)->node_id(), sink.callbacks(), stack->pipewire_socket());
    ASSERT_TRUE(consumer) << consumer.error();
    ASSERT_TRUE(sink.wait([](const FrameSink& s) { return s.count() > 0; }, 30s));
    const auto shot = sink.snapshot();
    EXPECT_EQ(shot.width, width);
    EXPECT_EQ(shot.height, height);
    consumer->reset();
  }
}

}  // namespace
}  // namespace palomir::platform::gnome
