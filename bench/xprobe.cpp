// X helpers for bench/vnc-compare.mjs, so that the scripted workloads and
// the latency probe cost the same whichever server is measured.
//
//   xprobe drag DISPLAY SECONDS RATE     a 640 x 480 photo-like window moved
//                                        back and forth RATE times a second
//   xprobe mover DISPLAY X Y SIZE        a white SIZE x SIZE window; each
//                                        line "x y" on stdin moves it (with
//                                        XSync) and prints the wall-clock ms
//                                        taken just before the move
//   xprobe watch DISPLAY X Y RGB TIMEOUT_MS
//                                        polls pixel (X, Y) of DISPLAY until
//                                        it is near RGB (hex); prints "ready"
//                                        once polling, then the wall-clock ms
//                                        of the match, or "timeout"
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace {

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Display* open(const char* name) {
  Display* d = XOpenDisplay(name);
  if (d == nullptr) {
    std::fprintf(stderr, "xprobe: cannot open display %s\n", name);
    std::exit(2);
  }
  return d;
}

Window plain_window(Display* d, int x, int y, unsigned w, unsigned h, unsigned long background) {
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = background;
  Window win = XCreateWindow(d, DefaultRootWindow(d), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(d, win);
  XSync(d, False);
  return win;
}

// Smooth colour fields with fine grain: compresses like a photograph.
XImage* photo(Display* d, unsigned w, unsigned h) {
  const int screen = DefaultScreen(d);
  XImage* image = XCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap, 0, nullptr, w, h, 32, 0);
  image->data = static_cast<char*>(std::calloc(size_t(image->bytes_per_line) * h, 1));
  uint32_t seed = 12345;
  for (unsigned y = 0; y < h; ++y)
    for (unsigned x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const int grain = int(seed >> 28) - 8;
      const double fx = x / double(w), fy = y / double(h);
      auto channel = [&](double v) { return (unsigned long)std::clamp(int(v * 255) + grain, 0, 255); };
      const double r = 0.5 + 0.5 * std::sin(6.0 * fx + 2.0 * std::sin(4.0 * fy));
      const double g = 0.5 + 0.5 * std::sin(5.0 * fy + 3.0 * fx * fy);
      const double b = 0.5 + 0.5 * std::cos(7.0 * (fx - fy));
      XPutPixel(image, int(x), int(y), channel(r) << 16 | channel(g) << 8 | channel(b));
    }
  return image;
}

int drag(const char* name, double seconds, double rate) {
  Display* d = open(name);
  const unsigned w = 640, h = 480;
  Window win = plain_window(d, 200, 200, w, h, 0);
  Pixmap pixmap = XCreatePixmap(d, win, w, h, DefaultDepth(d, DefaultScreen(d)));
  XImage* image = photo(d, w, h);
  GC gc = XCreateGC(d, win, 0, nullptr);
  XPutImage(d, pixmap, gc, image, 0, 0, 0, 0, w, h);
  XSetWindowBackgroundPixmap(d, win, pixmap);
  XClearWindow(d, win);
  XSync(d, False);
  const auto start = std::chrono::steady_clock::now();
  const auto step = std::chrono::duration<double>(1.0 / rate);
  for (long i = 0;; ++i) {
    const auto at = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(step * i);
    if (at - start > std::chrono::duration<double>(seconds)) break;
    std::this_thread::sleep_until(at);
    const long phase = i % 80;
    const int dx = int(phase < 40 ? phase * 16 : (80 - phase) * 16);
    XMoveWindow(d, win, 200 + dx, 200 + int(i % 7) * 6);
    XSync(d, False);
  }
  XDestroyImage(image);
  XFreeGC(d, gc);
  XCloseDisplay(d);
  return 0;
}

int mover(const char* name, int x, int y, unsigned size) {
  Display* d = open(name);
  Window win = plain_window(d, x, y, size, size, WhitePixel(d, DefaultScreen(d)));
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    int nx = 0, ny = 0;
    if (std::sscanf(line.c_str(), "%d %d", &nx, &ny) != 2) break;
    const double at = wall_ms();
    XMoveWindow(d, win, nx, ny);
    XSync(d, False);
    std::printf("%.1f\n", at);
    std::fflush(stdout);
  }
  XCloseDisplay(d);
  return 0;
}

int watch(const char* name, int x, int y, unsigned long rgb, double timeout_ms) {
  Display* d = open(name);
  const Window root = DefaultRootWindow(d);
  const double end = wall_ms() + timeout_ms;
  const int want[3] = {int(rgb >> 16 & 255), int(rgb >> 8 & 255), int(rgb & 255)};
  std::printf("ready\n");
  std::fflush(stdout);
  while (wall_ms() < end) {
    XImage* image = XGetImage(d, root, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image != nullptr) {
      const unsigned long p = XGetPixel(image, 0, 0);
      XDestroyImage(image);
      const int got[3] = {int(p >> 16 & 255), int(p >> 8 & 255), int(p & 255)};
      if (std::abs(got[0] - want[0]) + std::abs(got[1] - want[1]) + std::abs(got[2] - want[2]) < 60) {
        std::printf("%.1f\n", wall_ms());
        XCloseDisplay(d);
        return 0;
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  std::printf("timeout\n");
  XCloseDisplay(d);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "drag" && argc == 5) return drag(argv[2], std::atof(argv[3]), std::atof(argv[4]));
  if (mode == "mover" && argc == 6) return mover(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  if (mode == "watch" && argc == 7) {
    return watch(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::strtoul(argv[5], nullptr, 16), std::atof(argv[6]));
  }
  std::fprintf(stderr, "usage: see the head of bench/xprobe.cpp\n");
  return 2;
}
