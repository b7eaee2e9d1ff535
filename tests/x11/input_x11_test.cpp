// gtest before Xlib: Xlib defines macros (None, Bool) that gtest uses as names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/keysym.h>
// clang-format on
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/displays_x11.h"
#include "input/desktop_metrics.h"
#include "input/injector.h"
#include "input/input_thread.h"
#include "platform/x11/input_x11.h"
#include "input/keys.h"
#include "commands/command_table.h"
#include "commands/commands_input.h"
#include "x11/input_test_client.h"
#include "x11/test_keyboard.h"
#include "x11/x_server.h"

using namespace palomir;
using palomir::testing::InputTestClient;
using palomir::testing::XServer;

namespace {

// Processes the test clients claim; the agent's own one is getpid().
constexpr long kOtherPid = 999001;

// The agent's side: the real X11 input system and display list behind the
// command table and the input thread. inject() waits until the thread has
// posted the event and answers with the failure it reported, if any.
struct Agent {
  explicit Agent(const std::string& display, int64_t own_pid = getpid())
      : system(display.c_str(), input::X11InputSystem::Options{std::chrono::milliseconds(150)}),
        displays(display.c_str()),
        thread(system, displays, own_pid, [this](const std::string& error) {
          std::lock_guard lock(failures_mutex);
          failures.push_back(error);
        }) {
    commands::register_input_commands(table, target, thread, displays);
  }
  // Queues without waiting, as the page's calls do.
  Result<Json> queue(const Json& event) { return table.dispatch("inject_input", Json{{"event", event}}); }
  Result<Json> inject(const Json& event) {
    auto queued = queue(event);
    if (!queued) return queued;
    thread.wait_idle();
    std::lock_guard lock(failures_mutex);
    if (failures.empty()) return queued;
    const std::string error = failures.front();
    failures.clear();
    return fail(error);
  }
  Result<Json> run(const char* event_json) { return inject(Json::parse(event_json)); }

  input::X11InputSystem system;
  capture::X11Displays displays;
  input::InputTarget target;
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  input::InputThread thread;
  commands::CommandTable table;
};

struct Probe {
  explicit Probe(const std::string& name) : connection(x11::Connection::open(name.c_str())) {}
  x11::Point pointer() {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(connection->display(), connection->root(), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }
  std::vector<KeySym> keymap() {
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(connection->display(), &min, &max);
    KeySym* syms = XGetKeyboardMapping(connection->display(), static_cast<KeyCode>(min), max - min + 1, &per);
    std::vector<KeySym> all(syms, syms + (max - min + 1) * per);
    XFree(syms);
    return all;
  }
  int keys_down() {
    char keys[32] = {};
    XQueryKeymap(connection->display(), keys);
    int n = 0;
    for (char byte : keys) n += __builtin_popcount(static_cast<unsigned char>(byte));
    return n;
  }
  std::unique_ptr<x11::Connection> connection;
};

Json key(const char* type, const char* code, bool ctrl, bool alt, bool shift, bool meta) {
  return Json{{"type", type},   {"key", "x"},        {"code", code},    {"ctrlKey", ctrl},
              {"altKey", alt}, {"shiftKey", shift}, {"metaKey", meta}};
}

int count(const std::vector<InputTestClient::Received>& rs, int type, unsigned button = 0) {
  int n = 0;
  for (const auto& r : rs) n += r.type == type && (button == 0 || r.button == button);
  return n;
}

}  // namespace

TEST(InputX11, MoveLandsAtTheMappedPoint) {
  auto server = XServer::xvfb(1280, 800);
  Agent agent(server->name());
  Probe probe(server->name());

  agent.target.set(input::ScreenRect{100, 50, 1000, 600});
  ASSERT_TRUE(agent.run(R"({"type":"mouse_move","x":0.25,"y":0.5})"));
  EXPECT_EQ(probe.pointer().x, 350);
  EXPECT_EQ(probe.pointer().y, 350);

  // No target: the whole 1280 x 800 screen.
  agent.target.set(std::nullopt);
  ASSERT_TRUE(agent.run(R"({"type":"mouse_move","x":0.5,"y":0.5})"));
  EXPECT_EQ(probe.pointer().x, 640);
  EXPECT_EQ(probe.pointer().y, 400);
  EXPECT_EQ(agent.table.dispatch("get_virtual_desktop_metrics", Json::object())->dump(),
            R"({"left":0,"top":0,"width":1280,"height":800})");
}

TEST(InputX11, GlobalPointsFollowTheMainDisplay) {
  // Main display at root (1024, 0); the other one left of it is at x -1024.
  auto server = XServer::monitors({"1024x768+0+0", "1280x800+1024+0*"});
  Agent agent(server->name());
  Probe probe(server->name());
  EXPECT_EQ(agent.table.dispatch("get_virtual_desktop_metrics", Json::object())->dump(),
            R"({"left":-1024,"top":0,"width":2304,"height":800})");

  ASSERT_TRUE(agent.run(R"({"type":"mouse_move","x":0,"y":0})"));
  EXPECT_EQ(probe.pointer().x, 0);
  agent.target.set(input::ScreenRect{0, 0, 1280, 800});
  ASSERT_TRUE(agent.run(R"({"type":"mouse_move","x":0.5,"y":0.25})"));
  EXPECT_EQ(probe.pointer().x, 1024 + 640);
  EXPECT_EQ(probe.pointer().y, 200);

  // Window bounds come back in the same global points.
  InputTestClient client(server->name(), 1100, 100, 300, 200, kOtherPid);
  auto windows = agent.system.window_list();
  ASSERT_TRUE(windows);
  ASSERT_FALSE(windows->empty());
  const input::WindowInfo& front = windows->front();
  EXPECT_EQ(front.owner_pid, kOtherPid);
  ASSERT_TRUE(front.bounds);
  EXPECT_EQ(front.bounds->x, 76);
  EXPECT_EQ(front.bounds->y, 100);
  EXPECT_EQ(front.bounds->width, 300);
  EXPECT_EQ(front.bounds->height, 200);
}

TEST(InputX11, ClicksAndWheelReachTheWindowUnderThePointer) {
  auto server = XServer::xvfb(1000, 1000);
  Agent agent(server->name());
  InputTestClient client(server->name(), 100, 100, 400, 300, kOtherPid);

  // Left click at (200, 200), right click at (300, 250), wheel down, then right.
  for (const char* e : {
           R"({"type":"mouse_down","button":"left","x":0.2,"y":0.2})",
           R"({"type":"mouse_up","button":"left","x":0.2,"y":0.2})",
           R"({"type":"mouse_down","button":"right","x":0.3,"y":0.25})",
           R"({"type":"mouse_up","button":"right","x":0.3,"y":0.25})",
           R"({"type":"mouse_down","button":"middle","x":0.3,"y":0.25})",
           R"({"type":"mouse_up","button":"middle","x":0.3,"y":0.25})",
           R"({"type":"mouse_wheel","deltaX":0,"deltaY":120,"x":0.3,"y":0.3})",
           R"({"type":"mouse_wheel","deltaX":40,"deltaY":0,"x":0.3,"y":0.3})",
           R"({"type":"mouse_wheel","deltaX":0,"deltaY":-1,"x":0.3,"y":0.3})",
       }) {
    ASSERT_TRUE(agent.run(e)) << e;
  }
  ASSERT_TRUE(client.wait_for([](const auto& rs) { return rs.size() >= 24; }));
  const auto rs = client.received();
  ASSERT_EQ(rs.size(), 24u);
  EXPECT_EQ(rs[0].type, ButtonPress);
  EXPECT_EQ(rs[0].button, 1u);
  EXPECT_EQ(rs[0].x_root, 200);
  EXPECT_EQ(rs[0].y_root, 200);
  EXPECT_EQ(rs[1].type, ButtonRelease);
  EXPECT_EQ(rs[2].button, 3u);
  EXPECT_EQ(rs[2].x_root, 300);
  EXPECT_EQ(rs[2].y_root, 250);
  EXPECT_EQ(rs[4].button, 2u);
  // Three clicks per wheel step: down is 5, right is 7, up is 4.
  EXPECT_EQ(count(rs, ButtonPress, 5), 3);
  EXPECT_EQ(count(rs, ButtonPress, 7), 3);
  EXPECT_EQ(count(rs, ButtonPress, 4), 3);
  EXPECT_EQ(rs[6].button, 5u);
  EXPECT_EQ(rs[12].button, 7u);
  EXPECT_EQ(rs[18].button, 4u);
}

TEST(InputX11, OwnWindowsTakeNoPressButTheFrontMostDecides) {
  auto server = XServer::xvfb(1000, 1000);
  Agent agent(server->name());
  InputTestClient ours(server->name(), 100, 100, 400, 400, getpid());
  InputTestClient other(server->name(), 300, 300, 100, 100, kOtherPid);  // mapped later: in front
  Probe probe(server->name());

  ASSERT_TRUE(agent.run(R"({"type":"mouse_down","button":"left","x":0.15,"y":0.15})"));
  EXPECT_EQ(probe.pointer().x, 150);  // the move still happens
  ASSERT_TRUE(agent.run(R"({"type":"mouse_up","button":"left","x":0.15,"y":0.15})"));
  ASSERT_TRUE(agent.run(R"({"type":"mouse_wheel","deltaX":0,"deltaY":1,"x":0.15,"y":0.15})"));
  // Over the other client's window, which lies on top of ours.
  ASSERT_TRUE(agent.run(R"({"type":"mouse_down","button":"left","x":0.35,"y":0.35})"));
  ASSERT_TRUE(agent.run(R"({"type":"mouse_up","button":"left","x":0.35,"y":0.35})"));

  ASSERT_TRUE(other.wait_for([](const auto& rs) { return rs.size() >= 2; }));
  EXPECT_EQ(count(other.received(), ButtonPress, 1), 1);
  EXPECT_EQ(count(ours.received(), ButtonPress), 0);
}

TEST(InputX11, ClickThroughWindowsOfOursDoNotCount) {
  // Our transparent overlay over the whole screen takes no pointer input:
  // presses go to the window under it.
  auto server = XServer::xvfb(1000, 1000);
  Agent agent(server->name());
  InputTestClient other(server->name(), 100, 100, 400, 400, kOtherPid);
  InputTestClient overlay(server->name(), 0, 0, 1000, 1000, getpid(), /*click_through=*/true);

  auto windows = agent.system.window_list();
  ASSERT_TRUE(windows);
  ASSERT_EQ(windows->size(), 1u);
  EXPECT_EQ(windows->front().owner_pid, kOtherPid);

  ASSERT_TRUE(agent.run(R"({"type":"mouse_down","button":"left","x":0.2,"y":0.2})"));
  ASSERT_TRUE(agent.run(R"({"type":"mouse_up","button":"left","x":0.2,"y":0.2})"));
  ASSERT_TRUE(other.wait_for([](const auto& rs) { return rs.size() >= 2; }));
  EXPECT_EQ(count(other.received(), ButtonPress, 1), 1);
}

// A fresh Xvfb with the agent, a keymap probe and a focused client that
// records what it is typed.
class InputX11Typing : public ::testing::Test {
 protected:
  InputX11Typing() { client.focus(); }

  std::unique_ptr<XServer> server = XServer::xvfb();
  Agent agent{server->name()};
  Probe probe{server->name()};
  InputTestClient client{server->name(), 0, 0, 300, 300, kOtherPid};
};

TEST_F(InputX11Typing, KeysCarryTheirModifiers) {
  ASSERT_TRUE(agent.inject(key("key_down", "KeyC", true, false, false, false)));
  ASSERT_TRUE(agent.inject(key("key_up", "KeyC", true, false, false, false)));
  EXPECT_EQ(probe.keys_down(), 0);  // Control went down and up around the key
  ASSERT_TRUE(agent.inject(key("key_down", "KeyA", false, false, true, false)));
  ASSERT_TRUE(agent.inject(key("key_up", "KeyA", false, false, true, false)));
  ASSERT_TRUE(agent.inject(key("key_down", "KeyV", false, false, false, true)));
  ASSERT_TRUE(agent.inject(key("key_up", "KeyV", false, false, false, true)));
  // The supporter holds Control; a key sent without it is not a Control key.
  ASSERT_TRUE(agent.inject(key("key_down", "ControlLeft", true, false, false, false)));
  ASSERT_TRUE(agent.inject(key("key_down", "KeyZ", false, false, false, false)));
  ASSERT_TRUE(agent.inject(key("key_up", "KeyZ", false, false, false, false)));
  EXPECT_EQ(probe.keys_down(), 1);  // still held
  ASSERT_TRUE(agent.inject(key("key_up", "ControlLeft", false, false, false, false)));
  ASSERT_TRUE(agent.inject(key("key_down", "Enter", false, false, false, false)));
  ASSERT_TRUE(agent.inject(key("key_up", "Enter", false, false, false, false)));
  ASSERT_TRUE(agent.inject(key("key_down", "Numpad5", false, false, false, false)));
  EXPECT_EQ(probe.keys_down(), 0);

  ASSERT_TRUE(client.wait_for([](const auto& rs) {
    for (const auto& r : rs)
      if (r.keysym == XK_Return && r.type == KeyRelease) return true;
    return false;
  }));
  std::vector<std::pair<KeySym, unsigned>> presses;
  for (const auto& r : client.received()) {
    if (r.type == KeyPress) presses.emplace_back(r.keysym, r.state & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask));
  }
  // Each flag's modifier goes down before the key and up after it, for the
  // press and again for the release.
  const std::vector<std::pair<KeySym, unsigned>> expected = {
      {XK_Control_L, 0}, {XK_c, ControlMask}, {XK_Control_L, 0},  // Ctrl+C
      {XK_Shift_L, 0},   {XK_A, ShiftMask},   {XK_Shift_L, 0},    // Shift+A
      {XK_Super_L, 0},   {XK_v, Mod4Mask},    {XK_Super_L, 0},    // Command+V
      // The supporter's own Control: lifted around Z's press and release
      // and put back each time.
      {XK_Control_L, 0}, {XK_z, 0},           {XK_Control_L, 0},   {XK_Control_L, 0},
      {XK_Return, 0},
  };
  EXPECT_EQ(presses, expected);
}

namespace {

bool set_layout(const std::string& display, const std::string& arguments) {
  return std::system(("setxkbmap -display " + display + " " + arguments).c_str()) == 0;
}

// The key presses the client saw, modifier keys left out, as (key code,
// keysym) pairs.
std::vector<std::pair<unsigned, KeySym>> presses_without_modifiers(InputTestClient& client) {
  std::vector<std::pair<unsigned, KeySym>> out;
  for (const auto& r : client.received()) {
    if (r.type != KeyPress || r.keysym == XK_Shift_L || r.keysym == XK_Shift_R) continue;
    out.emplace_back(r.keycode, r.keysym);
  }
  return out;
}

}  // namespace

TEST(InputX11, KeysGoByPositionAndTheLayoutGivesTheCharacter) {
  // This Xvfb build ignores keymaps uploaded with setxkbmap; the dummy-driver
  // server takes them.
  auto server = XServer::monitors({"1024x768+0+0*"});
  Agent agent(server->name());
  InputTestClient client(server->name(), 0, 0, 300, 300, kOtherPid);
  client.focus();

  struct Case {
    const char* code;
    bool shift;
    KeySym us, de, fr;
  } cases[] = {
      {"KeyZ", false, XK_z, XK_y, XK_w},
      {"KeyY", false, XK_y, XK_z, XK_y},
      {"KeyQ", false, XK_q, XK_q, XK_a},
      {"KeyA", false, XK_a, XK_a, XK_q},
      {"KeyW", false, XK_w, XK_w, XK_z},
      {"KeyM", false, XK_m, XK_m, XK_comma},
      {"BracketLeft", false, XK_bracketleft, XK_udiaeresis, XK_dead_circumflex},
      {"Semicolon", false, XK_semicolon, XK_odiaeresis, XK_m},
      {"Quote", false, XK_apostrophe, XK_adiaeresis, XK_ugrave},
      {"Minus", false, XK_minus, XK_ssharp, XK_parenright},
      {"Slash", false, XK_slash, XK_minus, XK_exclam},
      {"Backslash", false, XK_backslash, XK_numbersign, XK_asterisk},
      {"Digit1", false, XK_1, XK_1, XK_ampersand},
      {"Digit1", true, XK_exclam, XK_exclam, XK_1},
      {"KeyZ", true, XK_Z, XK_Y, XK_W},
  };
  std::size_t seen = 0;
  for (const char* layout : {"us", "de", "fr"}) {
    ASSERT_TRUE(set_layout(server->name(), layout)) << layout;
    std::vector<std::pair<unsigned, KeySym>> expected;
    for (const Case& c : cases) {
      ASSERT_TRUE(agent.inject(key("key_down", c.code, false, false, c.shift, false))) << c.code;
      ASSERT_TRUE(agent.inject(key("key_up", c.code, false, false, c.shift, false))) << c.code;
      const input::KeyMapping* physical = input::physical_key_for(*input::virtual_key_for(c.code));
      const KeySym sym = layout == std::string("us") ? c.us : layout == std::string("de") ? c.de : c.fr;
      expected.emplace_back(physical->evdev + 8u, sym);
    }
    seen += expected.size();
    ASSERT_TRUE(client.wait_for([&](const auto&) { return presses_without_modifiers(client).size() >= seen; }));
    const auto presses = presses_without_modifiers(client);
    EXPECT_EQ(std::vector(presses.end() - static_cast<long>(expected.size()), presses.end()), expected) << layout;
  }
  Probe probe(server->name());
  EXPECT_EQ(probe.keys_down(), 0);
}

TEST(InputX11, KeyCodesFollowTheServersKeyNames) {
  // Under the older xfree86 key codes the arrows, Delete and the Windows
  // keys sit elsewhere than evdev + 8: the key names find them.
  auto server = XServer::monitors({"1024x768+0+0*"});
  Agent agent(server->name());
  InputTestClient client(server->name(), 0, 0, 300, 300, kOtherPid);
  client.focus();
  ASSERT_TRUE(set_layout(server->name(), "-rules xorg -keycodes xfree86 us"));

  const std::pair<const char*, KeySym> keys[] = {
      {"ArrowUp", XK_Up}, {"ArrowLeft", XK_Left}, {"Delete", XK_Delete}, {"MetaLeft", XK_Super_L}, {"KeyA", XK_a}};
  for (auto [code, sym] : keys) {
    ASSERT_TRUE(agent.inject(key("key_down", code, false, false, false, false))) << code;
    ASSERT_TRUE(agent.inject(key("key_up", code, false, false, false, false))) << code;
  }
  ASSERT_TRUE(client.wait_for([](const auto& rs) { return rs.size() >= 10; }));
  std::vector<KeySym> typed;
  bool some_code_moved = false;
  for (const auto& r : client.received()) {
    if (r.type != KeyPress) continue;
    typed.push_back(r.keysym);
    const char* code = nullptr;
    for (auto [c, sym] : keys)
      if (sym == r.keysym) code = c;
    ASSERT_NE(code, nullptr);
    some_code_moved |= r.keycode != input::physical_key_for(*input::virtual_key_for(code))->evdev + 8u;
  }
  EXPECT_EQ(typed, (std::vector<KeySym>{XK_Up, XK_Left, XK_Delete, XK_Super_L, XK_a}));
  EXPECT_TRUE(some_code_moved) << "the server kept the evdev key codes";
}

TEST_F(InputX11Typing, EndingTheSessionStopsTypingAndRestoresTheKeymap) {
  const std::vector<KeySym> before = probe.keymap();

  // 400 distinct syllables: twenty chunks, each needing two keymap batches.
  std::u32string expected;
  for (char32_t c = 0xAC00; c < 0xAC00 + 400; ++c) expected.push_back(c);
  std::string utf8;
  for (char32_t c : expected) {
    utf8 += static_cast<char>(0xE0 | (c >> 12));
    utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    utf8 += static_cast<char>(0x80 | (c & 0x3F));
  }
  agent.target.set(input::ScreenRect{0, 0, 1280, 800});
  ASSERT_TRUE(agent.queue(Json{{"type", "text"}, {"text", utf8}}));
  ASSERT_TRUE(agent.queue(key("key_down", "KeyX", false, false, false, false)));  // must never arrive
  ASSERT_TRUE(client.wait_for([&](const auto&) { return client.typed().size() >= 5; }));

  agent.target.set(std::nullopt);  // stop_stream
  agent.thread.wait_idle();
  EXPECT_EQ(probe.keymap(), before);
  EXPECT_EQ(probe.keys_down(), 0);

  // A key of the next session marks the end of what was typed.
  ASSERT_TRUE(agent.inject(key("key_down", "KeyQ", false, false, false, false)));
  ASSERT_TRUE(agent.inject(key("key_up", "KeyQ", false, false, false, false)));
  ASSERT_TRUE(client.wait_for([&](const auto&) { return client.typed().ends_with(U"q"); }));
  std::u32string typed = client.typed();
  typed.pop_back();
  EXPECT_LT(typed.size(), expected.size());
  EXPECT_TRUE(expected.starts_with(typed)) << "typed " << typed.size() << " characters, not a prefix";
  EXPECT_TRUE(agent.failures.empty());
}

TEST_F(InputX11Typing, TextArrivesAndTheKeymapIsRestored) {
  const std::vector<KeySym> before = probe.keymap();

  ASSERT_TRUE(agent.inject(Json{{"type", "text"}, {"text", "안녕 ok 🙂"}}));
  ASSERT_TRUE(client.wait_for([](const auto& rs) { return rs.size() >= 14; }));
  EXPECT_EQ(client.typed(), U"안녕 ok 🙂");
  EXPECT_EQ(probe.keymap(), before);
  EXPECT_EQ(probe.keys_down(), 0);
}

TEST_F(InputX11Typing, MoreDistinctCharactersThanSpareKeys) {
  const std::vector<KeySym> before = probe.keymap();

  // 45 distinct syllables: three chunks, each with more new symbols than
  // Xvfb's keymap has free keycodes, and a shifted Latin letter between.
  std::u32string expected;
  for (char32_t c = 0xAC00; c < 0xAC00 + 44; ++c) expected.push_back(c);
  expected.insert(expected.begin() + 10, U'Q');
  std::string utf8;
  for (char32_t c : expected) {
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else {
      utf8 += static_cast<char>(0xE0 | (c >> 12));
      utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  ASSERT_TRUE(agent.inject(Json{{"type", "text"}, {"text", utf8}}));
  ASSERT_TRUE(client.wait_for([&](const auto&) { return client.typed().size() >= expected.size(); }));
  EXPECT_EQ(client.typed(), expected);
  EXPECT_EQ(probe.keymap(), before);
}

TEST_F(InputX11Typing, RepeatedCharactersDoNotChangeTheKeymapAgain) {
  // Every keymap change makes every client fetch the keymap anew: a text
  // of two syllables, typed over many strings, borrows two codes once and
  // gives them back once.
  const std::vector<KeySym> before = probe.keymap();
  std::string utf8;
  for (int i = 0; i < 100; ++i) utf8 += "가나";
  ASSERT_TRUE(agent.inject(Json{{"type", "text"}, {"text", utf8}}));
  // A key after the text: once it has arrived, so has every notice before it.
  ASSERT_TRUE(agent.inject(key("key_down", "KeyQ", false, false, false, false)));
  ASSERT_TRUE(agent.inject(key("key_up", "KeyQ", false, false, false, false)));
  ASSERT_TRUE(client.wait_for([&](const auto&) { return client.typed().ends_with(U"q"); }));
  std::u32string expected;
  for (int i = 0; i < 100; ++i) expected += U"가나";
  EXPECT_EQ(client.typed(), expected + U"q");
  EXPECT_EQ(probe.keymap(), before);
  // Two codes mapped, two given back.
  EXPECT_EQ(client.keymap_changes(), 4);
}

TEST_F(InputX11Typing, InputWhileTheKeymapGoesBackIsTypedExactly) {
  const std::vector<KeySym> before = probe.keymap();
  auto rows_changed = [&] {
    const std::vector<KeySym> now = probe.keymap();
    int changed = 0;
    for (std::size_t i = 0; i < now.size() && i < before.size(); ++i) changed += now[i] != before[i];
    return changed;
  };

  ASSERT_TRUE(agent.queue(Json{{"type", "text"}, {"text", "가나다라마바"}}));
  ASSERT_TRUE(client.wait_for([&](const auto&) { return client.typed().size() >= 6; }));
  // The six borrowed codes go back one per pause: wait until some, not all, are back.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int changed = rows_changed();
  while ((changed == 0 || changed >= 6 * 2) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    changed = rows_changed();
  }
  ASSERT_GT(changed, 0);
  ASSERT_LT(changed, 6 * 2);  // two symbols per borrowed row

  // The same syllables again, and a key: typed exactly, then all is back.
  // (Queued together: a key held while the keymap goes back would repeat.)
  ASSERT_TRUE(agent.queue(Json{{"type", "text"}, {"text", "바마라다나가"}}));
  ASSERT_TRUE(agent.queue(key("key_down", "KeyQ", false, false, false, false)));
  ASSERT_TRUE(agent.inject(key("key_up", "KeyQ", false, false, false, false)));
  ASSERT_TRUE(client.wait_for([&](const auto&) { return client.typed().ends_with(U"q"); }));
  EXPECT_EQ(client.typed(), U"가나다라마바바마라다나가q");
  EXPECT_EQ(probe.keymap(), before);
  EXPECT_TRUE(agent.failures.empty());
}

TEST(InputX11, NoDisplayMeansNoSource) {
  input::X11InputSystem system(":409");  // nothing listens there
  EXPECT_EQ(system.create_source(), nullptr);
  EXPECT_EQ(system.window_list(), std::nullopt);
  Agent agent(":409");
  // Accepted by the command; the failure comes from the input thread.
  auto result = agent.run(R"({"type":"text","text":"a"})");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), input::kNoSourceError);
  EXPECT_EQ(agent.table.dispatch("get_virtual_desktop_metrics", Json::object())->dump(),
            R"({"left":0,"top":0,"width":1920,"height":1080})");
}

TEST_F(InputX11Typing, KoreanTextWithOneSyllableMoreThanTheSpareCodes) {
  // 19 distinct syllables fill this server's spare codes, then a new one
  // and a repeated one: once this aborted the agent.
  const std::vector<KeySym> before = probe.keymap();
  const std::u32string expected = U"가각갂갃간갅갆갇갈갉갊갋갌갍갎갏감갑값 갓가";
  ASSERT_TRUE(agent.inject(Json{{"type", "text"}, {"text", "가각갂갃간갅갆갇갈갉갊갋갌갍갎갏감갑값 갓가"}}));
  ASSERT_TRUE(client.wait_for([&](const auto&) { return client.typed().size() >= expected.size(); }));
  EXPECT_EQ(client.typed(), expected);
  EXPECT_EQ(probe.keymap(), before);
  EXPECT_EQ(probe.keys_down(), 0);
  EXPECT_TRUE(agent.failures.empty());
}

namespace {

unsigned int buttons_down(Probe& probe) {
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  XQueryPointer(probe.connection->display(), probe.connection->root(), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
}

bool key_down(Probe& probe, int code) {
  char keys[32] = {};
  XQueryKeymap(probe.connection->display(), keys);
  return (keys[code / 8] >> (code % 8)) & 1;
}

}  // namespace

TEST(InputX11, EveryEndOfTheShareLeavesNothingDownAndTheKeymapAsItWas) {
  // The supporter drags with Control and C held and is typing Korean when
  // the share ends: by stop_stream (what peer teardown and a lost path come
  // to), by a restart, or by the agent's exit.
  struct Case {
    const char* name;
    std::function<void(std::optional<Agent>&)> end;
  } cases[] = {
      {"stop_stream",
       [](std::optional<Agent>& a) {
         a->target.set(std::nullopt);
         a->thread.wait_idle();
       }},
      {"restart", [](std::optional<Agent>& a) { EXPECT_TRUE(a->thread.finish(std::chrono::seconds(30))); }},
      {"exit", [](std::optional<Agent>& a) { a.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = XServer::xvfb();
    Probe probe(server->name());
    InputTestClient client(server->name(), 0, 0, 600, 600, kOtherPid);
    client.focus();
    const std::vector<KeySym> before = probe.keymap();
    std::optional<Agent> agent(std::in_place, server->name());
    agent->target.set(input::ScreenRect{0, 0, 1280, 800});

    ASSERT_TRUE(agent->run(R"({"type":"mouse_down","button":"left","x":0.1,"y":0.1})"));
    ASSERT_TRUE(agent->inject(key("key_down", "ControlLeft", true, false, false, false)));
    ASSERT_TRUE(agent->inject(key("key_down", "KeyC", true, false, false, false)));
    ASSERT_EQ(buttons_down(probe), unsigned{Button1Mask});
    ASSERT_TRUE(key_down(probe, 37));  // Control_L
    ASSERT_TRUE(key_down(probe, 54));  // c
    // Typing borrows spare codes; the end comes while they are out.
    ASSERT_TRUE(agent->queue(Json{{"type", "text"}, {"text", "가나다라마바사아자차카타"}}));
    ASSERT_TRUE(client.wait_for([&](const auto&) { return client.typed().ends_with(U"가나다라마바사아자차카타"); }));
    ASSERT_NE(probe.keymap(), before);

    c.end(agent);
    EXPECT_EQ(buttons_down(probe), 0u);
    EXPECT_EQ(probe.keys_down(), 0);
    EXPECT_EQ(probe.keymap(), before);
  }
}

namespace {

// What `xinput query-state` says is down on one device ("key[37]",
// "button[1]").
std::vector<std::string> device_down(const std::string& display, const std::string& device) {
  const std::string command = "DISPLAY=" + display + " xinput query-state '" + device + "' 2>&1";
  std::vector<std::string> down;
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return {"(xinput did not run)"};
  char line[256];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    std::string text(line);
    if (auto at = text.find("=down"); at != std::string::npos) {
      const auto start = text.find_first_not_of(" \t");
      down.push_back(text.substr(start, at - start));
    }
  }
  if (pclose(out) != 0) down.push_back("(xinput failed)");
  return down;
}

}  // namespace

TEST(InputX11, AModifierTheCustomerHoldsIsNeitherLiftedNorLeftHeldByUs) {
  // The customer holds Control on their own keyboard while the supporter
  // types a plain C. XTest can only speak for its own device: lifting the
  // customer's Control and "putting it back" with a press of ours left the
  // XTest keyboard holding Control after the customer had let go.
  auto server = XServer::with_keyboard();
  Agent agent(server->name());
  Probe probe(server->name());
  InputTestClient client(server->name(), 0, 0, 300, 300, kOtherPid);
  client.focus();
  palomir::testing::TestKeyboard customer(server->keyboard());

  customer.key(37, true);  // Control_L
  ASSERT_TRUE(agent.inject(key("key_down", "KeyC", false, false, false, false)));
  ASSERT_TRUE(agent.inject(key("key_up", "KeyC", false, false, false, false)));
  customer.key(37, false);
  EXPECT_EQ(device_down(server->name(), "Virtual core XTEST keyboard"), std::vector<std::string>{});
  EXPECT_EQ(device_down(server->name(), "customer keyboard"), std::vector<std::string>{});
  EXPECT_EQ(probe.keys_down(), 0);

  // Afterwards neither keyboard types with Control.
  ASSERT_TRUE(agent.inject(key("key_down", "KeyA", false, false, false, false)));
  ASSERT_TRUE(agent.inject(key("key_up", "KeyA", false, false, false, false)));
  customer.key(56, true);  // b
  customer.key(56, false);
  ASSERT_TRUE(client.wait_for([](const auto& rs) {
    for (const auto& r : rs)
      if (r.type == KeyRelease && r.keysym == XK_b) return true;
    return false;
  }));
  std::vector<std::pair<KeySym, unsigned>> presses;
  for (const auto& r : client.received()) {
    if (r.type == KeyPress) presses.emplace_back(r.keysym, r.state & ControlMask);
  }
  // The customer's Control stays theirs: the supporter's C arrives under it.
  const std::vector<std::pair<KeySym, unsigned>> expected = {
      {XK_Control_L, 0}, {XK_c, ControlMask}, {XK_a, 0}, {XK_b, 0}};
  EXPECT_EQ(presses, expected);
}
