// The overlay's bounding shape and the compositing manager watch against
// private X servers.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/x11/window_x11.h"
#include "platform/x11/connection.h"
#include "x11/x_server.h"

using namespace palomir;
using commands::ShapeRect;
using Pixels = std::set<std::pair<int32_t, int32_t>>;

namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr open(const std::string& name) {
  x11::init_threads();
  return DisplayPtr(XOpenDisplay(name.c_str()));
}

Pixels pixels_of(const std::vector<ShapeRect>& rects) {
  Pixels out;
  for (const ShapeRect& r : rects) {
    for (uint32_t dy = 0; dy < r.height; ++dy) {
      for (uint32_t dx = 0; dx < r.width; ++dx) out.insert({r.x + int32_t(dx), r.y + int32_t(dy)});
    }
  }
  return out;
}

// A 32-bit window as the toolkit makes a translucent one: without a
// background, as the toolkit's, or filled with transparent pixels.
::Window argb_window(Display* d, int x, int y, int w, int h, bool transparent_background = false) {
  XVisualInfo info{};
  if (!XMatchVisualInfo(d, DefaultScreen(d), 32, TrueColor, &info)) return 0;
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.colormap = XCreateColormap(d, DefaultRootWindow(d), info.visual, AllocNone);
  a.background_pixel = 0;
  a.border_pixel = 0;
  const unsigned long mask = CWOverrideRedirect | CWColormap | CWBorderPixel | (transparent_background ? CWBackPixel : 0);
  ::Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, 32, InputOutput, info.visual, mask, &a);
  XMapRaised(d, win);
  XSync(d, False);
  return win;
}

// A plain window in one colour that records button presses.
::Window plain_window(Display* d, int x, int y, int w, int h, unsigned long pixel) {
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = pixel;
  a.event_mask = ButtonPressMask;
  ::Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  XMapRaised(d, win);
  XSync(d, False);
  return win;
}

// The next button press on `w`, waiting for it at most ten seconds.
bool next_press(Display* d, ::Window w, XEvent* e) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (XCheckTypedWindowEvent(d, w, ButtonPress, e)) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
}

unsigned long screen_pixel(Display* d, int x, int y) {
  XImage* image = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  const unsigned long p = XGetPixel(image, 0, 0) & 0xffffff;
  XDestroyImage(image);
  return p;
}

TEST(WindowShapeX11, SetAndChangeAreWhatTheServerHolds) {
  auto server = palomir::testing::XServer::xvfb(320, 240);
  auto agent = open(server->name());
  ::Window w = argb_window(agent.get(), 0, 0, 100, 80);
  auto ws = x11::WindowSystem::attach(agent.get());
  ASSERT_TRUE(ws);

  EXPECT_FALSE(ws->shape(w).has_value()) << "a new window is seen whole";
  ASSERT_TRUE(ws->set_shape(w, std::vector<ShapeRect>{}));
  ASSERT_TRUE(ws->shape(w).has_value());
  EXPECT_TRUE(ws->shape(w)->empty());

  ASSERT_TRUE(ws->set_shape(w, std::vector<ShapeRect>{{10, 10, 4, 2}, {30, 5, 1, 1}}));
  const std::vector<ShapeRect> added{{12, 11, 4, 2}, {0, 0, 1, 1}};
  const std::vector<ShapeRect> removed{{10, 10, 1, 2}, {30, 5, 1, 1}};
  ASSERT_TRUE(ws->change_shape(w, added, removed));
  Pixels expected;
  for (int y = 10; y < 12; ++y) {
    for (int x = 11; x < 14; ++x) expected.insert({x, y});
  }
  for (int y = 11; y < 13; ++y) {
    for (int x = 12; x < 16; ++x) expected.insert({x, y});
  }
  expected.insert({0, 0});
  EXPECT_EQ(pixels_of(*ws->shape(w)), expected);

  // Back to whole, and whole again.
  ASSERT_TRUE(ws->set_shape(w, std::nullopt));
  EXPECT_FALSE(ws->shape(w).has_value());
  ASSERT_TRUE(ws->set_shape(w, std::nullopt));

  // A shape survives unmapping and mapping.
  ASSERT_TRUE(ws->set_shape(w, std::vector<ShapeRect>{{1, 1, 1, 1}}));
  XUnmapWindow(agent.get(), w);
  XMapWindow(agent.get(), w);
  XSync(agent.get(), False);
  EXPECT_EQ(pixels_of(*ws->shape(w)), (Pixels{{1, 1}}));
}

TEST(WindowShapeX11, ListsLongerThanOneRequestHoldAreSetWhole) {
  auto server = palomir::testing::XServer::xvfb(640, 480);
  auto agent = open(server->name());
  ::Window w = argb_window(agent.get(), 0, 0, 512, 256);
  auto ws = x11::WindowSystem::attach(agent.get());
  // A checkerboard of single pixels: 65536 rectangles, more than one
  // request can carry.
  std::vector<ShapeRect> board;
  for (int y = 0; y < 256; ++y) {
    for (int x = (y % 2); x < 512; x += 2) board.push_back({x, y, 1, 1});
  }
  ASSERT_TRUE(ws->set_shape(w, board));
  EXPECT_EQ(pixels_of(*ws->shape(w)).size(), board.size());
  // Taking every one away again in one change.
  ASSERT_TRUE(ws->change_shape(w, {}, board));
  EXPECT_TRUE(ws->shape(w)->empty());
  // A long list replaces a long list completely.
  ASSERT_TRUE(ws->set_shape(w, board));
  ASSERT_TRUE(ws->set_shape(w, std::vector<ShapeRect>(board.begin(), board.begin() + 3)));
  EXPECT_EQ(pixels_of(*ws->shape(w)).size(), 3u);
}

TEST(WindowShapeX11, FailuresOnAMissingWindowAreReported) {
  auto server = palomir::testing::XServer::xvfb(320, 240);
  auto agent = open(server->name());
  auto ws = x11::WindowSystem::attach(agent.get());
  const unsigned long bogus = 0x7ffff0;
  const std::vector<ShapeRect> one{{0, 0, 1, 1}};
  for (auto r : {ws->set_shape(bogus, one), ws->set_shape(bogus, std::nullopt), ws->change_shape(bogus, one, {})}) {
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().empty());
  }
}

// What a person sees without a compositing manager: a translucent window
// shows black wherever it is not shaped away; with a shape, the screen
// beneath everywhere else. Clicks go through in every case.
TEST(WindowShapeX11, WithoutACompositorOnlyTheShapeCoversTheScreenAndClicksPassEverywhere) {
  auto server = palomir::testing::XServer::xvfb(320, 240);
  auto other = open(server->name());
  auto agent = open(server->name());
  constexpr unsigned long kBeneath = 0x3366cc;
  ::Window beneath = plain_window(other.get(), 0, 0, 320, 240, kBeneath);
  ::Window overlay = argb_window(agent.get(), 0, 0, 320, 240, true);
  auto ws = x11::WindowSystem::attach(agent.get());
  ASSERT_TRUE(ws->set_click_through(overlay, true));
  XSync(agent.get(), False);
  EXPECT_EQ(screen_pixel(other.get(), 100, 100), 0x000000u) << "unshaped: black over everything";

  ASSERT_TRUE(ws->set_shape(overlay, std::vector<ShapeRect>{}));
  XSync(agent.get(), False);
  for (auto [x, y] : {std::pair{0, 0}, {100, 100}, {319, 239}}) EXPECT_EQ(screen_pixel(other.get(), x, y), kBeneath);

  // The drawn part shows the window's own pixels; everything else what lies beneath.
  XGCValues values{};
  values.foreground = 0xff22c55e;  // opaque green
  GC gc = XCreateGC(agent.get(), overlay, GCForeground, &values);
  XFillRectangle(agent.get(), overlay, gc, 0, 0, 320, 240);
  ASSERT_TRUE(ws->set_shape(overlay, std::vector<ShapeRect>{{50, 60, 100, 6}}));
  XFillRectangle(agent.get(), overlay, gc, 0, 0, 320, 240);
  XFreeGC(agent.get(), gc);
  XSync(agent.get(), False);
  EXPECT_EQ(screen_pixel(other.get(), 50, 60), 0x22c55eu);
  EXPECT_EQ(screen_pixel(other.get(), 149, 65), 0x22c55eu);
  for (auto [x, y] : {std::pair{49, 60}, {150, 60}, {100, 59}, {100, 66}, {10, 10}}) {
    EXPECT_EQ(screen_pixel(other.get(), x, y), kBeneath) << x << "," << y;
  }

  // A click on the drawing and one beside it both reach the window beneath.
  for (auto [x, y] : {std::pair{100, 62}, {100, 80}}) {
    XTestFakeMotionEvent(agent.get(), -1, x, y, CurrentTime);
    XTestFakeButtonEvent(agent.get(), 1, True, CurrentTime);
    XTestFakeButtonEvent(agent.get(), 1, False, CurrentTime);
    XSync(agent.get(), False);
    XEvent e{};
    ASSERT_TRUE(next_press(other.get(), beneath, &e)) << x << "," << y;
    EXPECT_EQ(e.xbutton.x, x);
    EXPECT_EQ(e.xbutton.y, y);
  }
}

// A child process, ended with the test.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Waits for the watch's descriptor and takes its events until running()
// is `want`, for at most ten seconds.
bool becomes(x11::CompositorWatch& watch, bool want) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (watch.running() != want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{watch.fd(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) > 0) watch.update();
  }
  return true;
}

TEST(CompositorWatch, FollowsTheOwnerOfTheSelection) {
  auto server = palomir::testing::XServer::xvfb(320, 240);
  auto watch = x11::CompositorWatch::open(server->name().c_str());
  ASSERT_TRUE(watch);
  ASSERT_TRUE(watch->follows());
  EXPECT_FALSE(watch->running());
  EXPECT_FALSE(watch->update()) << "nothing happened";

  // A client takes the selection the way a compositing manager does.
  auto manager = open(server->name());
  Display* d = manager.get();
  ::Window owner = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, XInternAtom(d, "_NET_WM_CM_S0", False), owner, CurrentTime);
  XSync(d, False);
  ASSERT_TRUE(becomes(*watch, true));

  // Its window goes: no manager any more.
  XDestroyWindow(d, owner);
  XSync(d, False);
  ASSERT_TRUE(becomes(*watch, false));

  // Taken again, then the client ends.
  owner = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, XInternAtom(d, "_NET_WM_CM_S0", False), owner, CurrentTime);
  XSync(d, False);
  ASSERT_TRUE(becomes(*watch, true));
  manager.reset();
  ASSERT_TRUE(becomes(*watch, false));
}

TEST(CompositorWatch, SeesARealCompositingManagerStartAndStop) {
  auto server = palomir::testing::XServer::xvfb(320, 240);
  auto watch = x11::CompositorWatch::open(server->name().c_str());
  ASSERT_TRUE(watch);
  EXPECT_FALSE(watch->running());
  {
    Child xcompmgr({"xcompmgr", "-d", server->name()});
    ASSERT_TRUE(becomes(*watch, true)) << "xcompmgr took the selection";
    // One that was running before the watch opened is seen at once.
    auto second = x11::CompositorWatch::open(server->name().c_str());
    EXPECT_TRUE(second->running());
    xcompmgr.stop();
    ASSERT_TRUE(becomes(*watch, false));
  }
}

}  // namespace
