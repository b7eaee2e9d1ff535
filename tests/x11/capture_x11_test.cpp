// The X11 grabber and a whole capture run against private X servers, on a
// pattern the test paints onto the root window.
#include <gtest/gtest.h>
// Xlib's macros (None, Bool) must come after gtest.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "capture/capture_loop.h"
#include "capture/frame_buffer.h"
#include "platform/x11/grabber_x11.h"
#include "capture/monitors.h"
#include "stream/tile_streamer.h"
#include "platform/x11/connection.h"
#include "x11/x_server.h"

using namespace palomir;
using capture::X11Grabber;

namespace {

// Root pixel (x, y) of the pattern: red x, green y, blue x ^ y (low bytes).
uint8_t red_at(uint32_t x, uint32_t) { return uint8_t(x); }
uint8_t green_at(uint32_t, uint32_t y) { return uint8_t(y); }
uint8_t blue_at(uint32_t x, uint32_t y) { return uint8_t((x ^ y) * 7); }

// Paints the pattern over the whole root window with XPutImage.
void paint_pattern(const std::string& name) {
  auto c = x11::Connection::open(name.c_str());
  ASSERT_TRUE(c);
  Display* d = c->display();
  const int screen = DefaultScreen(d);
  const uint32_t w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, 0, nullptr, w, h, 32, 0);
  ASSERT_NE(image, nullptr);
  image->data = static_cast<char*>(std::calloc(size_t(image->bytes_per_line) * h, 1));
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      XPutPixel(image, int(x), int(y),
                (unsigned long)red_at(x, y) << 16 | (unsigned long)green_at(x, y) << 8 | blue_at(x, y));
    }
  GC gc = XCreateGC(d, c->root(), 0, nullptr);
  XPutImage(d, c->root(), gc, image, 0, 0, 0, 0, w, h);
  XFreeGC(d, gc);
  XDestroyImage(image);  // frees the data too
  XSync(d, False);
}

// Whether `image` (w x h BGRX rows) is the pattern's root rectangle at (rx, ry).
::testing::AssertionResult is_pattern(const std::vector<uint8_t>& image, uint32_t w, uint32_t h, uint32_t rx,
                                      uint32_t ry) {
  if (image.size() != size_t(w) * 4 * h) return ::testing::AssertionFailure() << "length " << image.size();
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* p = &image[(size_t(y) * w + x) * 4];
      const uint8_t want[4] = {blue_at(rx + x, ry + y), green_at(rx + x, ry + y), red_at(rx + x, ry + y), 0};
      if (std::memcmp(p, want, 4) != 0) {
        return ::testing::AssertionFailure() << "pixel " << x << "," << y << ": " << int(p[0]) << " " << int(p[1])
                                             << " " << int(p[2]) << " " << int(p[3]);
      }
    }
  return ::testing::AssertionSuccess();
}

std::optional<capture::FrameInfo> wait_image(const capture::FrameBuffer& frames, std::vector<uint8_t>& out) {
  for (int i = 0; i < 500; ++i) {
    if (auto info = frames.copy_into(out)) return info;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace

TEST(CaptureX11, GrabsThePatternThroughSharedMemoryAndWithXGetImage) {
  auto server = palomir::testing::XServer::xvfb(320, 200);
  paint_pattern(server->name());
  capture::X11Displays displays(server->name().c_str());
  auto display = capture::display_for(displays, 0);
  ASSERT_TRUE(display) << display.error();

  struct Case {
    bool use_shm;
    X11Grabber::Method method;
  } cases[] = {{true, X11Grabber::Method::shm}, {false, X11Grabber::Method::get_image}};
  for (const auto& c : cases) {
    X11Grabber grabber(server->name(), {c.use_shm});
    std::vector<uint8_t> out;
    for (int round = 0; round < 2; ++round) {  // the second reuses the segment
      auto size = grabber.grab(*display, out);
      ASSERT_TRUE(size);
      EXPECT_EQ(*size, (capture::GrabSize{320, 200}));
      EXPECT_TRUE(is_pattern(out, 320, 200, 0, 0)) << c.use_shm;
      EXPECT_EQ(grabber.last_method(), c.method);
    }
  }
}

TEST(CaptureX11, FallsBackToXGetImageWithoutTheShmExtension) {
  auto server = palomir::testing::XServer::xvfb(256, 128, {"-extension", "MIT-SHM"});
  paint_pattern(server->name());
  auto probe = x11::Connection::open(server->name().c_str());
  ASSERT_TRUE(probe);
  EXPECT_FALSE(probe->has_shm());
  capture::X11Displays displays(server->name().c_str());
  auto display = capture::display_for(displays, 0);
  ASSERT_TRUE(display) << display.error();
  X11Grabber grabber(server->name());
  std::vector<uint8_t> out;
  ASSERT_TRUE(grabber.grab(*display, out));
  EXPECT_TRUE(is_pattern(out, 256, 128, 0, 0));
  EXPECT_EQ(grabber.last_method(), X11Grabber::Method::get_image);
}

TEST(CaptureX11, CaptureRunStoresThePatternInTheFrameBuffer) {
  auto server = palomir::testing::XServer::xvfb(320, 200);
  paint_pattern(server->name());
  for (bool use_shm : {true, false}) {
    auto backend = std::make_shared<capture::X11CaptureBackend>(server->name(), capture::X11GrabOptions{use_shm});
    {
      capture::FrameBuffer frames;
      capture::CaptureThread thread(frames, backend, 0, *frames.begin_run(0));
      std::vector<uint8_t> image;
      auto info = wait_image(frames, image);
      EXPECT_TRUE(info) << use_shm;
      if (info) {
        EXPECT_EQ(info->width, 320u);
        EXPECT_EQ(info->height, 200u);
        EXPECT_TRUE(is_pattern(image, 320, 200, 0, 0)) << use_shm;
      }
      EXPECT_EQ(frames.size(), (capture::FrameSize{320, 200}));
      frames.stop();
    }
    // The capture thread has been joined: it holds nothing any more.
    EXPECT_EQ(backend.use_count(), 1);
  }
}

TEST(CaptureX11, EachMonitorIsItsRectangleOfTheRoot) {
  // The primary monitor lies below and right of the second one on the root
  // window: the second one sits at (-240, -1080) in global points.
  auto server = palomir::testing::XServer::monitors({"1440x900+240+1080*", "1920x1080+0+0"});
  paint_pattern(server->name());
  capture::X11Displays displays(server->name().c_str());
  auto monitors = capture::list_monitors(displays);
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 2u);
  EXPECT_EQ((*monitors)[1].left, -240);
  EXPECT_EQ((*monitors)[1].top, -1080);
  struct Case {
    uint32_t monitor, w, h, root_x, root_y;
  } cases[] = {{0, 1440, 900, 240, 1080}, {1, 1920, 1080, 0, 0}};
  for (const auto& c : cases) {
    auto display = capture::display_for(displays, c.monitor);
    ASSERT_TRUE(display);
    X11Grabber grabber(server->name());
    std::vector<uint8_t> out;
    auto size = grabber.grab(*display, out);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, (capture::GrabSize{c.w, c.h}));
    EXPECT_TRUE(is_pattern(out, c.w, c.h, c.root_x, c.root_y)) << c.monitor;
  }
}

TEST(CaptureX11, NoServerGivesNoImage) {
  X11Grabber grabber(":999");
  std::vector<uint8_t> out;
  EXPECT_FALSE(grabber.grab(1, out));
}

namespace {

// Fills a rectangle of the root window with one colour, as any client's drawing.
void fill_root(const std::string& name, int x, int y, unsigned w, unsigned h, unsigned long rgb) {
  auto c = x11::Connection::open(name.c_str());
  ASSERT_TRUE(c);
  GC gc = XCreateGC(c->display(), c->root(), 0, nullptr);
  XSetForeground(c->display(), gc, rgb);
  XFillRectangle(c->display(), c->root(), gc, x, y, w, h);
  XFreeGC(c->display(), gc);
  XSync(c->display(), False);
}

bool covers(const capture::Damage& d, capture::PixelRect r) {
  const capture::PixelRect b = d.bounds();
  return !d.whole() && b.x <= r.x && b.y <= r.y && b.x + b.w >= r.x + r.w && b.y + b.h >= r.y + r.h;
}

}  // namespace

// A recorded run of drawing: after each step the grabber's damage covers
// what was drawn, the image patched from the damaged parts equals a whole
// grab, and the change scan limited to the damage gives the full scan's
// rectangles. With shared memory and without.
TEST(CaptureX11, DamagePartsMatchAWholeGrabStepByStep) {
  for (const bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "shared memory" : "XGetImage");
    auto server = palomir::testing::XServer::xvfb(320, 200);
    paint_pattern(server->name());
    capture::X11Displays displays(server->name().c_str());
    auto display = capture::display_for(displays, 0);
    ASSERT_TRUE(display) << display.error();
    X11Grabber grabber(server->name(), {shm, true});
    X11Grabber reference(server->name(), {true, false});
    std::vector<uint8_t> image, whole;
    auto size = grabber.grab(*display, image);
    ASSERT_TRUE(size);
    ASSERT_TRUE(grabber.tracks_damage());
    EXPECT_EQ(grabber.last_method(), shm ? X11Grabber::Method::shm : X11Grabber::Method::get_image);
    capture::Damage none;
    grabber.changes(*display, none, false);
    EXPECT_TRUE(none.empty());  // nothing drawn since the grab

    stream::TileStreamer full(0), limited(0);
    full.scan(image, 320, 200);
    limited.scan(image, 320, 200);
    struct Fill {
      int x, y;
      unsigned w, h;
      unsigned long rgb;
    };
    // Two far-apart fills are read as two parts of one read.
    const std::vector<std::vector<Fill>> steps = {
        {{10, 10, 30, 20, 0xff0000}}, {{300, 180, 20, 20, 0x00ff00}}, {{0, 0, 320, 1, 0x0000ff}},
        {{100, 50, 64, 64, 0xffffff}}, {{63, 63, 2, 2, 0x123456}},
        {{0, 0, 10, 10, 0x00ffff}, {290, 170, 30, 30, 0xff8800}}, {{0, 0, 320, 200, 0x2a5d84}}};
    for (const auto& step : steps) {
      for (const Fill& f : step) fill_root(server->name(), f.x, f.y, f.w, f.h, f.rgb);
      capture::Damage changed;
      // Both fills are in once the second's damage is.
      const Fill& last = step.back();
      while (!covers(changed, {uint32_t(last.x), uint32_t(last.y), last.w, last.h})) grabber.changes(*display, changed, true);
      for (const Fill& f : step) ASSERT_TRUE(covers(changed, {uint32_t(f.x), uint32_t(f.y), f.w, f.h})) << f.x << "," << f.y;
      const std::vector<uint8_t> before = image;
      ASSERT_TRUE(grabber.read_rects(*display, *size, changed.rects()));
      EXPECT_EQ(image, before);  // the read alone leaves the image as it was
      grabber.place_rects(image);
      ASSERT_TRUE(reference.grab(*display, whole));
      ASSERT_EQ(image, whole) << step.front().x << "," << step.front().y;
      std::vector<stream::Rect> rects;
      for (const auto& r : changed.rects()) rects.push_back({r.x, r.y, r.w, r.h});
      EXPECT_EQ(limited.scan(image, 320, 200, rects).rects, full.scan(whole, 320, 200).rects);
      // Placed once: a second place copies nothing (stale parts never land later).
      std::vector<uint8_t> blank(image.size(), 0);
      grabber.place_rects(blank);
      EXPECT_EQ(blank, std::vector<uint8_t>(image.size(), 0));
    }
  }
}

TEST(CaptureX11, DamageIsCutToTheMonitorAndInItsPixels) {
  auto server = palomir::testing::XServer::monitors({"1440x900+240+1080*", "1920x1080+0+0"});
  paint_pattern(server->name());
  capture::X11Displays displays(server->name().c_str());
  auto display = capture::display_for(displays, 0);  // root (240, 1080)
  ASSERT_TRUE(display);
  X11Grabber grabber(server->name());
  std::vector<uint8_t> image;
  ASSERT_TRUE(grabber.grab(*display, image));

  fill_root(server->name(), 10, 10, 20, 20, 0xff00ff);  // on the other monitor only
  fill_root(server->name(), 300, 1100, 10, 10, 0xffff00);
  capture::Damage changed;
  grabber.changes(*display, changed, true);
  EXPECT_EQ(std::vector<capture::PixelRect>(changed.rects().begin(), changed.rects().end()),
            (std::vector<capture::PixelRect>{{60, 20, 10, 10}}));
}

TEST(CaptureX11, InterruptEndsAWaitForChanges) {
  auto server = palomir::testing::XServer::xvfb(320, 200);
  capture::X11Displays displays(server->name().c_str());
  auto display = capture::display_for(displays, 0);
  ASSERT_TRUE(display);
  X11Grabber grabber(server->name());
  std::vector<uint8_t> image;
  ASSERT_TRUE(grabber.grab(*display, image));
  capture::Damage changed;
  std::thread waiter([&] { grabber.changes(*display, changed, true); });
  grabber.interrupt();  // before or during the wait: it returns either way
  waiter.join();
  EXPECT_TRUE(changed.empty());
}

TEST(CaptureX11, WithoutDamageEveryChangeIsEverything) {
  auto server = palomir::testing::XServer::xvfb(256, 128, {"-extension", "DAMAGE"});
  capture::X11Displays displays(server->name().c_str());
  auto display = capture::display_for(displays, 0);
  ASSERT_TRUE(display) << display.error();
  X11Grabber grabber(server->name());
  std::vector<uint8_t> image;
  auto size = grabber.grab(*display, image);
  ASSERT_TRUE(size);
  EXPECT_FALSE(grabber.tracks_damage());
  capture::Damage changed;
  grabber.changes(*display, changed, true);  // does not block
  EXPECT_TRUE(changed.whole());
  const capture::PixelRect part{0, 0, 8, 8};
  EXPECT_FALSE(grabber.read_rects(*display, *size, std::span(&part, 1)));
}

// Any client's window counts: mapping one and drawing into it are damage on
// the root window too.
TEST(CaptureX11, DamageOfAChildWindowIsReported) {
  auto server = palomir::testing::XServer::xvfb(320, 200);
  capture::X11Displays displays(server->name().c_str());
  auto display = capture::display_for(displays, 0);
  ASSERT_TRUE(display);
  X11Grabber grabber(server->name());
  std::vector<uint8_t> image;
  ASSERT_TRUE(grabber.grab(*display, image));

  auto client = x11::Connection::open(server->name().c_str());
  ASSERT_TRUE(client);
  Display* d = client->display();
  const ::Window child = XCreateSimpleWindow(d, client->root(), 150, 60, 40, 30, 0, 0, 0x00ff00);
  XMapWindow(d, child);
  XSync(d, False);
  capture::Damage mapped;
  grabber.changes(*display, mapped, true);
  EXPECT_TRUE(covers(mapped, {150, 60, 40, 30}));

  GC gc = XCreateGC(d, child, 0, nullptr);
  XSetForeground(d, gc, 0xff0000);
  XFillRectangle(d, child, gc, 5, 5, 10, 10);
  XFreeGC(d, gc);
  XSync(d, False);
  capture::Damage drawn;
  grabber.changes(*display, drawn, true);
  EXPECT_TRUE(covers(drawn, {155, 65, 10, 10}));
}
