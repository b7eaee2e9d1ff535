#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/x11/window_x11.h"
#include "platform/x11/connection.h"
#include "x11/x_server.h"

using namespace palomir;

namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

DisplayPtr open(const std::string& name) {
  x11::init_threads();
  return DisplayPtr(XOpenDisplay(name.c_str()));
}

::Window make_window(Display* d, int x, int y, int w, int h, long events) {
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.event_mask = events;
  ::Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWEventMask, &a);
  XMapRaised(d, win);
  XSync(d, False);
  return win;
}

// Clicks at a root position with XTest and says which of the two windows
// got the press.
bool pressed(Display* d, ::Window w) {
  XSync(d, False);
  for (int i = 0; i < 100; ++i) {
    XEvent e;
    while (XCheckTypedWindowEvent(d, w, ButtonPress, &e)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    XSync(d, False);
  }
  return false;
}

void click(Display* d, int x, int y) {
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
}

TEST(WindowX11, ClickThroughReachesTheWindowBeneath) {
  auto server = palomir::testing::XServer::xvfb(640, 480);
  auto beneath_client = open(server->name());
  auto agent = open(server->name());
  ASSERT_TRUE(beneath_client && agent);
  ::Window beneath = make_window(beneath_client.get(), 0, 0, 300, 300, ButtonPressMask);
  ::Window overlay = make_window(agent.get(), 0, 0, 640, 480, ButtonPressMask);
  auto ws = x11::WindowSystem::attach(agent.get());
  ASSERT_TRUE(ws);

  // Without click-through the overlay takes the press.
  click(agent.get(), 50, 50);
  EXPECT_TRUE(pressed(agent.get(), overlay));
  EXPECT_FALSE(pressed(beneath_client.get(), beneath));

  ASSERT_TRUE(ws->set_click_through(overlay, true));
  EXPECT_TRUE(ws->click_through(overlay));
  click(agent.get(), 60, 60);
  EXPECT_TRUE(pressed(beneath_client.get(), beneath));
  EXPECT_FALSE(pressed(agent.get(), overlay));

  // And back.
  ASSERT_TRUE(ws->set_click_through(overlay, false));
  EXPECT_FALSE(ws->click_through(overlay));
  click(agent.get(), 70, 70);
  EXPECT_TRUE(pressed(agent.get(), overlay));
}

TEST(WindowX11, ClickThroughSurvivesUnmapAndMap) {
  auto server = palomir::testing::XServer::xvfb(320, 240);
  auto agent = open(server->name());
  ::Window w = make_window(agent.get(), 0, 0, 100, 100, 0);
  auto ws = x11::WindowSystem::attach(agent.get());
  ASSERT_TRUE(ws->set_click_through(w, true));
  XUnmapWindow(agent.get(), w);
  XMapWindow(agent.get(), w);
  XSync(agent.get(), False);
  EXPECT_TRUE(ws->click_through(w));
}

TEST(WindowX11, FailuresOnAMissingWindowAreReported) {
  auto server = palomir::testing::XServer::xvfb(320, 240);
  auto agent = open(server->name());
  auto ws = x11::WindowSystem::attach(agent.get());
  const unsigned long bogus = 0x7ffff0;
  auto r = ws->set_click_through(bogus, true);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  auto a = ws->set_demands_attention(bogus, true);
  ASSERT_FALSE(a);
  EXPECT_FALSE(a.error().empty());
}

TEST(WindowX11, AttentionIsRaisedAndWithdrawnWithoutAWindowManager) {
  auto server = palomir::testing::XServer::xvfb(320, 240);
  auto agent = open(server->name());
  Display* d = agent.get();
  ::Window w = make_window(d, 0, 0, 100, 100, 0);
  // A state the toolkit set must survive.
  Atom above = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&above), 1);
  XWMHints hints{};
  hints.flags = InputHint;
  hints.input = True;
  XSetWMHints(d, w, &hints);
  XSync(d, False);

  auto ws = x11::WindowSystem::attach(d);
  ASSERT_TRUE(ws->set_demands_attention(w, true));
  EXPECT_TRUE(ws->demands_attention(w));
  EXPECT_TRUE(ws->urgent(w));
  ASSERT_TRUE(ws->set_demands_attention(w, true));  // twice: still one entry
  auto state_atoms = [&] {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_STATE", False), 0, 16, False, XA_ATOM, &type, &format,
                       &count, &after, &data);
    std::vector<Atom> atoms(reinterpret_cast<Atom*>(data), reinterpret_cast<Atom*>(data) + count);
    if (data != nullptr) XFree(data);
    return atoms;
  };
  EXPECT_EQ(state_atoms().size(), 2u);

  ASSERT_TRUE(ws->set_demands_attention(w, false));
  EXPECT_FALSE(ws->demands_attention(w));
  EXPECT_FALSE(ws->urgent(w));

  EXPECT_EQ(state_atoms(), std::vector<Atom>{above});
  XWMHints* kept = XGetWMHints(d, w);
  ASSERT_NE(kept, nullptr);
  EXPECT_TRUE(kept->flags & InputHint);
  XFree(kept);
}

TEST(WindowX11, FocusWithoutAWindowManagerTakesEffectNow) {
  auto server = palomir::testing::XServer::xvfb(320, 240);
  auto agent = open(server->name());
  Display* d = agent.get();
  ::Window first = make_window(d, 0, 0, 100, 100, 0);
  ::Window second = make_window(d, 50, 50, 100, 100, 0);
  auto ws = x11::WindowSystem::attach(d);
  EXPECT_FALSE(ws->window_manager_running());
  XSetInputFocus(d, second, RevertToParent, CurrentTime);
  ASSERT_TRUE(ws->focus(first));
  ::Window focused = 0;
  int revert = 0;
  XGetInputFocus(d, &focused, &revert);
  EXPECT_EQ(focused, first);

  // An unmapped window cannot take the focus; that is an error, not silence.
  XUnmapWindow(d, second);
  XSync(d, False);
  auto r = ws->focus(second);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

TEST(WindowX11, GlobalPointsAreRelativeToTheMainMonitor) {
  auto server = palomir::testing::XServer::monitors({"1920x1080+0+0", "1440x900+1920+0*"});
  auto agent = open(server->name());
  auto ws = x11::WindowSystem::attach(agent.get());
  ASSERT_TRUE(ws);
  auto p = ws->to_root(-1920, 0);
  EXPECT_EQ(p.x, 0);
  EXPECT_EQ(p.y, 0);
  p = ws->to_root(1064, 724);
  EXPECT_EQ(p.x, 1920 + 1064);
  EXPECT_EQ(p.y, 724);
}

}  // namespace
