// The wlroots backends as the factory hands them to the shell: monitors,
// screencopy capture and virtual input through WlrService, against headless
// sway and the same test client as the GNOME tests.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "capture/monitors.h"
#include "input/keys.h"
#include "platform/wlroots/wlr_backends.h"
#include "wayland/sway_stack.h"
#include "wayland/test_client.h"

namespace palomir::platform::wlroots {
namespace {

using namespace std::chrono_literals;
using testing::SwayStack;
using testing::TestClient;

constexpr uint32_t kBackground = 0x3366cc;

uint32_t rgb_at(const std::vector<uint8_t>& bgrx, uint32_t width, uint32_t x, uint32_t y) {
  const uint8_t* p = bgrx.data() + (size_t{y} * width + x) * 4;
  return uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

const auto on = [](int32_t x, int32_t y) { return input::MonitorPoint{x, y, {0, 0, 1280, 720}}; };

// sway with the client on its one output, the service and the backends made
// as the factory makes them.
struct Backends {
  explicit Backends(const std::string& layout = "us") {
    SwayStack::Options options;
    options.xkb_layout = layout;
    stack = SwayStack::start(options);
    client = TestClient::start(stack->wayland_socket(), "3366cc");
    // The layout sway gives its keyboards, named as a desktop's would be.
    auto started = WlrService::start({stack->wayland_socket(), Rmlvo{.layout = layout}});
    if (!started) throw std::runtime_error("service: " + started.error() + "\n" + stack->log());
    service = *started;
    capture = std::make_shared<WlrCaptureBackend>(service);
    input = std::make_unique<WlrInputSystem>(service, nullptr);
  }
  ~Backends() {
    grabber.reset();
    input.reset();
    capture.reset();
    service.reset();
    client.reset();
  }

  capture::DisplayId main() { return capture->displays().main_display(); }

  // Starts the share with a first grab, then waits until the client has the
  // seat's pointer and keyboard (a headless seat has them only once the
  // share's virtual devices exist) and the keyboard's focus.
  std::vector<uint8_t> start_share() {
    grabber = capture->open_grabber();
    std::vector<uint8_t> image;
    auto size = grabber->grab(main(), image);
    if (!size) throw std::runtime_error("no first grab: " + grabber->lost().value_or("") + "\n" + stack->log());
    // The client's first buffer is committed, not yet composited: wait
    // for the frame that shows it (its corners, beyond sway's grey).
    for (int i = 0; i < 50 && !(rgb_at(image, 1280, 0, 0) == kBackground && rgb_at(image, 1280, 1279, 719) == kBackground); ++i) {
      capture::Damage d;
      grabber->changes(main(), d, true);
      if (!grabber->grab(main(), image)) throw std::runtime_error("grab: " + grabber->lost().value_or(""));
    }
    bool pointer = false, keyboard = false, focus = false;
    while (!pointer || !keyboard || !focus) {
      auto line = client->wait_line([](const std::string& l) { return l.starts_with("seat ready ") || l == "keyboard enter"; }, 30s);
      if (line.empty()) throw std::runtime_error("the client's seat did not get ready");
      (line == "seat ready pointer" ? pointer : line == "seat ready keyboard" ? keyboard : focus) = true;
    }
    return image;
  }

  // What changed within `window` (empty: nothing did). Returns early at
  // the first change.
  capture::Damage quiet_for(std::chrono::milliseconds window) {
    std::jthread stopper([&](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, stop, window, [] { return false; })) grabber->interrupt();
    });
    capture::Damage d;
    grabber->changes(main(), d, true);
    stopper.request_stop();
    stopper.join();
    // An interrupt that raced the change must not end the next wait early.
    capture::Damage late;
    grabber->changes(main(), late, false);
    d.add(late);
    return d;
  }

  // The characters the client typed in its next `count` key presses that
  // give text, as code points.
  std::string typed(size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
      auto line = client->wait_line([](const std::string& l) {
        return l.starts_with("key ") && l.find(" pressed ") != std::string::npos && !l.ends_with(" -");
      });
      if (line.empty()) break;
      text += line.substr(line.rfind(' ') + 1) + " ";
    }
    return text;
  }

  std::unique_ptr<SwayStack> stack;
  std::unique_ptr<TestClient> client;
  std::shared_ptr<WlrService> service;
  std::shared_ptr<WlrCaptureBackend> capture;
  std::unique_ptr<WlrInputSystem> input;
  std::unique_ptr<capture::Grabber> grabber;
};

TEST(WlrootsBackends, TheOutputIsOneMonitorWithItsConnectorAndLogicalSize) {
  Backends b;
  capture::DisplayService& displays = b.capture->displays();
  uint32_t count = 0;
  ASSERT_EQ(displays.active_display_list(0, nullptr, &count), 0);
  ASSERT_EQ(count, 1u);
  capture::DisplayId id = 0;
  ASSERT_EQ(displays.active_display_list(1, &id, &count), 0);
  EXPECT_EQ(id, displays.main_display());
  const capture::DisplayBounds r = displays.bounds(id);
  EXPECT_EQ(std::tie(r.x, r.y, r.width, r.height), std::make_tuple(0.0, 0.0, 1280.0, 720.0));
  ASSERT_EQ(b.service->monitors().size(), 1u);
  EXPECT_EQ(b.service->monitors()[0].connector, "HEADLESS-1");
  auto listed = capture::list_monitors(displays);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
}

TEST(WlrootsBackends, GrabsAreTheClientsPixelsAndAChangeGivesAFrameCoveringIt) {
  Backends b;
  std::vector<uint8_t> first = b.start_share();
  ASSERT_EQ(first.size(), size_t{1280} * 720 * 4);
  // A headless output draws the pointer into the picture (no cursor
  // plane); sway hides it 100 ms after it last moved. Show it once, then
  // wait, on the frames, until it is gone: from then on the screen is still.
  auto count_wrong = [](const std::vector<uint8_t>& image) {
    int wrong = 0;
    for (uint32_t y = 0; y < 720; ++y)
      for (uint32_t x = 0; x < 1280; ++x) wrong += rgb_at(image, 1280, x, y) != kBackground;
    return wrong;
  };
  auto source = b.input->create_source();
  ASSERT_TRUE(source);
  ASSERT_TRUE(b.input->post_mouse(*source, input::MouseEventType::kMoved, input::MouseButton::kLeft, on(640, 360)));
  bool shown = false;
  for (int i = 0; i < 50 && !(shown && count_wrong(first) == 0); ++i) {
    capture::Damage d;
    b.grabber->changes(b.main(), d, true);
    ASSERT_TRUE(b.grabber->grab(b.main(), first));
    shown = shown || count_wrong(first) != 0;
  }
  ASSERT_TRUE(shown) << "the pointer never showed";
  for (uint32_t y = 0, shown = 0; y < 720; ++y)
    for (uint32_t x = 0; x < 1280; ++x)
      if (rgb_at(first, 1280, x, y) != kBackground && shown++ < 5)
        ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex << rgb_at(first, 1280, x, y);
  EXPECT_EQ(count_wrong(first), 0);

  // A still screen gives nothing: observed for a bounded time. sway
  // damages the whole output once more some time after a share's devices
  // appear (later under load): the first quiet window ends the start, the
  // next one must be quiet too.
  bool settled = false;
  for (int i = 0; i < 10 && !settled; ++i) settled = b.quiet_for(700ms).empty();
  ASSERT_TRUE(settled) << "the screen never went still";
  const capture::Damage still = b.quiet_for(700ms);
  EXPECT_TRUE(still.empty()) << "changed: " << (still.whole() ? "everything" : still.rects().empty() ? "" : std::to_string(still.bounds().x) + "," + std::to_string(still.bounds().y) + " " + std::to_string(still.bounds().w) + "x" + std::to_string(still.bounds().h));

  capture::Damage seen;
  b.grabber->changes(b.main(), seen, false);  // whatever came before the change
  b.client->send("rect 600 300 50 40 00ff00");
  ASSERT_FALSE(b.client->wait_prefix("painted 1").empty());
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
  EXPECT_EQ(rgb_at(patched, 1280, 599, 299), kBackground);
  uint64_t covered = 0;
  for (const auto& r : changed.rects()) covered += capture::overlap_area(r, {600, 300, 50, 40});
  EXPECT_GE(covered, 50u * 40u);
  // How much around it sway reports is sway's: 1.7 headless often follows
  // a client's small commit with a whole-output damage box.
  std::vector<uint8_t> whole;
  ASSERT_TRUE(b.grabber->grab(b.main(), whole));
  EXPECT_TRUE(whole == patched) << "partial reads differ from a whole grab";

}

TEST(WlrootsBackends, PointerClicksAndWheelReachTheExactPixel) {
  Backends b;
  b.start_share();
  auto source = b.input->create_source();
  ASSERT_TRUE(source);
  using input::MouseButton;
  using input::MouseEventType;
  b.client->mark();
  ASSERT_TRUE(b.input->post_mouse(*source, MouseEventType::kMoved, MouseButton::kLeft, on(321, 211)));
  EXPECT_FALSE(b.client->wait_line([](const std::string& l) { return l == "motion 321.00 211.00" || l == "pointer enter 321.00 211.00"; }).empty());
  ASSERT_TRUE(b.input->post_mouse(*source, MouseEventType::kLeftDown, MouseButton::kLeft, on(1000, 700)));
  ASSERT_TRUE(b.input->post_mouse(*source, MouseEventType::kLeftUp, MouseButton::kLeft, on(1000, 700)));
  EXPECT_FALSE(b.client->wait_line([](const std::string& l) { return l == "motion 1000.00 700.00"; }).empty());
  EXPECT_EQ(b.client->wait_prefix("button "), "button 272 pressed");
  EXPECT_EQ(b.client->wait_prefix("button "), "button 272 released");
  ASSERT_TRUE(b.input->post_mouse(*source, MouseEventType::kRightDown, MouseButton::kRight, on(1000, 700)));
  ASSERT_TRUE(b.input->post_mouse(*source, MouseEventType::kRightUp, MouseButton::kRight, on(1000, 700)));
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
}

// Keys go by position; the layout decides the character. Y and Z trade
// places under German.
TEST(WlrootsBackends, KeysByPositionUnderTheCustomersLayout) {
  const struct {
    std::string layout;
    std::string y_key, shifted_2;
  } cases[] = {{"us", "y", "at"}, {"de", "z", "quotedbl"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    Backends b(c.layout);
    b.start_share();
    auto source = b.input->create_source();
    ASSERT_TRUE(source);
    const uint16_t key_y = *input::virtual_key_for("KeyY");
    const uint16_t key_2 = *input::virtual_key_for("Digit2");
    b.client->mark();
    ASSERT_TRUE(b.input->post_key(*source, key_y, true, 0));
    ASSERT_TRUE(b.input->post_key(*source, key_y, false, 0));
    ASSERT_TRUE(b.input->post_key(*source, key_2, true, input::kFlagShift));
    ASSERT_TRUE(b.input->post_key(*source, key_2, false, input::kFlagShift));
    std::vector<std::string> letters;
    while (letters.size() < 2) {
      auto line = b.client->wait_line([](const std::string& l) { return l.starts_with("key ") && l.find(" pressed ") != std::string::npos; });
      if (line.empty()) break;
      if (!line.starts_with("key 42 ")) letters.push_back(line);
    }
    ASSERT_EQ(letters.size(), 2u);
    EXPECT_TRUE(letters[0].starts_with("key 21 pressed " + c.y_key + " ")) << letters[0];
    EXPECT_TRUE(letters[1].starts_with("key 3 pressed " + c.shifted_2 + " ")) << letters[1];
  }
}

// Text of characters the layout has goes through its keys; the rest (Hangul,
// emoji, é under us) through spare codes of a changed keymap, restored after.
TEST(WlrootsBackends, KoreanEmojiAndLayoutTextArrivesExactly) {
  for (const std::string layout : {"us", "de"}) {
    SCOPED_TRACE(layout);
    Backends b(layout);
    b.start_share();
    auto source = b.input->create_source();
    ASSERT_TRUE(source);
    b.client->mark();
    ASSERT_TRUE(b.input->post_unicode(*source, 0, true, u"Az@ 한글\U0001F600é!\r\nß한", {}));
    EXPECT_EQ(b.typed(12), "U+0041 U+007A U+0040 U+0020 U+D55C U+AE00 U+1F600 U+00E9 U+0021 U+000D U+00DF U+D55C ");
    // The customer's keymap is back: a key by position types its letter.
    b.client->mark();
    const uint16_t key_a = *input::virtual_key_for("KeyA");
    ASSERT_TRUE(b.input->post_key(*source, key_a, true, 0));
    ASSERT_TRUE(b.input->post_key(*source, key_a, false, 0));
    EXPECT_EQ(b.typed(1), "U+0061 ");
  }
}

TEST(WlrootsBackends, TheShareEndsWithItsGrabberAndLeavesNoDeviceBehind) {
  Backends b;
  b.start_share();
  auto source = b.input->create_source();
  ASSERT_TRUE(source);
  b.client->mark();
  b.grabber.reset();
  EXPECT_EQ(b.service->current_share(), nullptr);
  // The virtual pointer and keyboard are gone: the seat has no device left.
  EXPECT_FALSE(b.client->wait_line([](const std::string& l) { return l == "seat "; }).empty());
  EXPECT_FALSE(b.input->post_mouse(*source, input::MouseEventType::kMoved, input::MouseButton::kLeft, on(1, 1)));
  // A new share works again.
  b.start_share();
}

TEST(WlrootsBackends, SwayKilledEndsTheCaptureRunWithItsReason) {
  Backends b;
  b.start_share();
  auto source = b.input->create_source();
  ASSERT_TRUE(source);
  ::testing::internal::CaptureStderr();
  b.stack->kill_sway();
  capture::Damage d;
  b.grabber->changes(b.main(), d, true);
  EXPECT_TRUE(d.whole());
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("capture error: "), std::string::npos);
  std::vector<uint8_t> image;
  EXPECT_FALSE(b.grabber->grab(b.main(), image));
  ASSERT_TRUE(b.grabber->lost().has_value());
  EXPECT_FALSE(b.grabber->lost()->empty());
  EXPECT_FALSE(b.input->post_mouse(*source, input::MouseEventType::kMoved, input::MouseButton::kLeft, on(1, 1)));
}

}  // namespace
}  // namespace palomir::platform::wlroots
