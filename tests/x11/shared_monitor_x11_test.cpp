// The shared monitor changes under a running share on the dummy-driver
// server: capture, a click and the overlay follow it; when it goes away,
// capture ends and input to it is refused.
// gtest before Xlib: Xlib defines macros (None, Bool) that gtest uses as names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
// clang-format on
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "capture/frame_buffer.h"
#include "platform/x11/grabber_x11.h"
#include "commands/command_table.h"
#include "commands/commands_input.h"
#include "commands/commands_stream.h"
#include "commands/commands_window.h"
#include "commands/window_host_fake.h"
#include "input/input_target.h"
#include "input/input_thread.h"
#include "platform/x11/input_x11.h"
#include "stream/stream_session.h"
#include "x11/input_test_client.h"
#include "x11/x_server.h"

using namespace palomir;
using namespace std::chrono_literals;
using palomir::testing::InputTestClient;
using palomir::testing::XServer;

namespace {

constexpr long kOtherPid = 999002;

// Runs xrandr against the test's server; true when it succeeded.
bool xrandr(const std::string& display, const std::string& args) {
  const std::string command = "DISPLAY=" + display + " xrandr " + args + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Polls `done` until it holds; each layout change is seen by the monitor
// watch within a second, so 10 s means it was not.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// The agent's side as app.cpp wires it: the session with the X11 capture
// backend, the input view of its monitor record, the input thread, and the
// window commands on a fake window host.
struct Agent {
  explicit Agent(const std::string& display)
      : session(frames, std::make_shared<capture::X11CaptureBackend>(display)),
        target(session.monitor()),
        system(display.c_str(), input::X11InputSystem::Options{std::chrono::milliseconds(150)}),
        displays(display.c_str()),
        thread(system, displays, getpid(), nullptr) {
    host.add("overlay");
    commands::register_stream_commands(table, session);
    commands::register_input_commands(table, target, thread, displays);
    commands::register_window_commands(table, host, target, displays);
  }
  Result<Json> call(const std::string& name, Json args = Json::object()) { return table.dispatch(name, args); }
  Result<Json> inject(const char* event) {
    auto r = call("inject_input", Json{{"event", Json::parse(event)}});
    thread.wait_idle();
    return r;
  }
  // The overlay placed where the shared monitor is now, by the tasks the
  // monitor's changes posted (run here, as the event loop would).
  bool overlay_over(int32_t left, int32_t top, uint32_t width, uint32_t height) {
    return eventually([&] {
      host.run_posted();
      const auto& s = host.find("overlay")->state;
      return s.visible && s.left == left && s.top == top && s.width == width && s.height == height;
    });
  }

  capture::FrameBuffer frames;
  stream::StreamSession session;
  input::InputTarget target;
  input::X11InputSystem system;
  capture::X11Displays displays;
  input::InputThread thread;
  commands::FakeWindowHost host;
  commands::CommandTable table;
};

}  // namespace

TEST(SharedMonitorX11, ClickCaptureAndOverlayFollowAModeAndAPrimaryChange) {
  // M0 primary at root (0, 0); M1 right of it.
  auto server = XServer::monitors({"1024x768+0+0*", "800x600+1024+0"});
  InputTestClient client(server->name(), 1024, 0, 800, 600, kOtherPid);
  Agent agent(server->name());

  ASSERT_TRUE(agent.call("start_capture", Json{{"monitorId", 1}}));
  EXPECT_EQ(agent.target.get(), (input::ScreenRect{1024, 0, 800, 600}));
  ASSERT_TRUE(agent.call("show_overlay", Json{{"monitorId", 1}}));
  EXPECT_TRUE(agent.overlay_over(1024, 0, 800, 600));
  ASSERT_TRUE(eventually([&] { return agent.frames.size() == capture::FrameSize{800, 600}; }));

  struct Change {
    const char* what;
    const char* monitor;  // M1 defined afresh, in one go: the dummy server replaces no monitor in place
    input::ScreenRect rect;  // where M1 is then, in global points
    const char* click;
    int root_x, root_y;   // where that click lands
  } changes[] = {
      // A new mode and position: 640 x 400 at root (1184, 100).
      {"mode", "M1 640/169x400/106+1184+100 none", {1184, 100, 640, 400},
       R"({"type":"mouse_down","button":"left","x":0.25,"y":0.5})", 1184 + 160, 100 + 200},
      // M1 becomes primary: the origin of global points moves to its corner.
      {"primary", "'*M1' 640/169x400/106+1184+100 none", {0, 0, 640, 400},
       R"({"type":"mouse_down","button":"left","x":0.5,"y":0.75})", 1184 + 320, 100 + 300},
  };
  size_t presses = 0;
  for (const Change& change : changes) {
    ASSERT_TRUE(xrandr(server->name(), std::string("--delmonitor M1 --setmonitor ") + change.monitor)) << change.what;
    ASSERT_TRUE(eventually([&] { return agent.target.get() == change.rect; })) << change.what;

    ASSERT_TRUE(agent.inject(change.click)) << change.what;
    ASSERT_TRUE(agent.inject(R"({"type":"mouse_up","button":"left","x":0.5,"y":0.5})")) << change.what;
    presses += 2;
    ASSERT_TRUE(client.wait_for([&](const auto& rs) { return rs.size() >= presses; })) << change.what;
    const InputTestClient::Received press = client.received()[presses - 2];
    EXPECT_EQ(press.type, ButtonPress) << change.what;
    EXPECT_EQ(press.x_root, change.root_x) << change.what;
    EXPECT_EQ(press.y_root, change.root_y) << change.what;

    EXPECT_TRUE(agent.overlay_over(change.rect.left, change.rect.top, 640, 400)) << change.what;
    // The picture is read again at the new size although nothing on the
    // screen was drawn.
    EXPECT_TRUE(eventually([&] { return agent.frames.size() == capture::FrameSize{640, 400}; })) << change.what;
    EXPECT_TRUE(agent.frames.active()) << change.what;
  }

  // Taken away for good: capture ends and input to it is refused.
  ASSERT_TRUE(xrandr(server->name(), "--delmonitor M1"));
  ASSERT_TRUE(eventually([&] { return agent.target.owner().view().state == capture::ShareState::gone; }));
  auto refused = agent.inject(R"({"type":"mouse_down","button":"left","x":0.5,"y":0.5})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), input::kMonitorGoneError);
  EXPECT_TRUE(eventually([&] { return !agent.frames.active(); }));
  EXPECT_EQ(client.received().size(), presses);
  ASSERT_TRUE(agent.call("stop_stream"));
}
