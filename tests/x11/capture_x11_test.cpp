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
#include "capture/grabber_x11.h"
#include "capture/monitors.h"
#include "x11/connection.h"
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
    X11Grabber grabber(server->name(), displays, {c.use_shm});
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
  X11Grabber grabber(server->name(), displays);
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
      capture::FrameBuffer frames(backend);
      frames.start(0);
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
    // The capture thread holds the last handle until it has ended and closed
    // its connection; the server must outlive it.
    for (int i = 0; i < 500 && backend.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
    X11Grabber grabber(server->name(), displays);
    std::vector<uint8_t> out;
    auto size = grabber.grab(*display, out);
    ASSERT_TRUE(size);
    EXPECT_EQ(*size, (capture::GrabSize{c.w, c.h}));
    EXPECT_TRUE(is_pattern(out, c.w, c.h, c.root_x, c.root_y)) << c.monitor;
  }
}

TEST(CaptureX11, NoServerGivesNoImage) {
  capture::X11Displays displays(":999");
  X11Grabber grabber(":999", displays);
  std::vector<uint8_t> out;
  EXPECT_FALSE(grabber.grab(1, out));
}
