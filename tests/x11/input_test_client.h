#pragma once
// A small X client for input tests: one window on its own connection that
// names a process in _NET_WM_PID, takes the focus, and records the key and
// button events it receives on a thread of its own (so it reads keymap
// changes as they happen, like a real application).
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/connection.h"

namespace palomir::testing {

class InputTestClient {
 public:
  struct Received {
    int type = 0;  // KeyPress, KeyRelease, ButtonPress, ButtonRelease
    KeySym keysym = NoSymbol;
    char32_t character = 0;  // for KeyPress: the keysym as Unicode, 0 if none
    unsigned int state = 0;
    unsigned int keycode = 0;
    unsigned int button = 0;
    int x_root = 0;
    int y_root = 0;
  };

  // A click-through client has an empty input region, like the overlay.
  InputTestClient(const std::string& display_name, int x, int y, int width, int height, long pid,
                  bool click_through = false) {
    x11::init_threads();
    display_ = XOpenDisplay(display_name.c_str());
    if (display_ == nullptr) throw std::runtime_error("test client: no display");
    XSetWindowAttributes attributes{};
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    attributes.override_redirect = False;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), x, y, static_cast<unsigned>(width),
                            static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWEventMask | CWOverrideRedirect, &attributes);
    const unsigned long pid_value = static_cast<unsigned long>(pid);
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid_value), 1);
    if (click_through) XShapeCombineRectangles(display_, window_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    // One XKB map notice per change of the keymap, counted.
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(display_, &opcode, &xkb_event_, &error, &major, &minor)) {
      XkbSelectEvents(display_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    } else {
      xkb_event_ = -1;
    }
    XMapRaised(display_, window_);
    XEvent event;
    do {
      XWindowEvent(display_, window_, StructureNotifyMask, &event);
    } while (event.type != MapNotify);
    XSync(display_, False);
    thread_ = std::thread([this] { run(); });
  }

  ~InputTestClient() {
    stop_ = true;
    thread_.join();
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  InputTestClient(const InputTestClient&) = delete;
  InputTestClient& operator=(const InputTestClient&) = delete;

  Window window() const { return window_; }

  void focus() {
    std::lock_guard lock(mutex_);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }

  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

  // Waits until `done` holds for what arrived so far, or the time is up.
  bool wait_for(const std::function<bool(const std::vector<Received>&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (done(received())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done(received());
  }

  // Keyboard mapping changes announced to this client so far.
  int keymap_changes() {
    std::lock_guard lock(mutex_);
    return keymap_changes_;
  }

  // The characters of the KeyPress events received.
  std::u32string typed() {
    std::u32string text;
    for (const auto& r : received()) {
      if (r.type == KeyPress && r.character != 0) text.push_back(r.character);
    }
    return text;
  }

  static char32_t to_unicode(KeySym sym) {
    if (sym == XK_Return) return U'\n';
    if (sym == XK_Tab) return U'\t';
    if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) return static_cast<char32_t>(sym);
    if ((sym & 0xFF000000ul) == 0x01000000ul) return static_cast<char32_t>(sym & 0x00FFFFFFul);
    return 0;  // modifiers and other function keys
  }

 private:
  void run() {
    while (!stop_) {
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      poll(&fd, 1, 20);
      std::lock_guard lock(mutex_);
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        handle(event);
      }
    }
  }

  void handle(XEvent& event) {
    switch (event.type) {
      case MappingNotify:
        XRefreshKeyboardMapping(&event.xmapping);
        break;
      case KeyPress:
      case KeyRelease: {
        // Xvfb has no input method: read the keysym and convert it.
        char buffer[32];
        KeySym sym = NoSymbol;
        XLookupString(&event.xkey, buffer, sizeof buffer, &sym, nullptr);
        Received r;
        r.type = event.type;
        r.keysym = sym;
        r.character = event.type == KeyPress ? to_unicode(sym) : 0;
        r.state = event.xkey.state;
        r.keycode = event.xkey.keycode;
        received_.push_back(r);
        break;
      }
      case ButtonPress:
      case ButtonRelease: {
        Received r;
        r.type = event.type;
        r.button = event.xbutton.button;
        r.state = event.xbutton.state;
        r.x_root = event.xbutton.x_root;
        r.y_root = event.xbutton.y_root;
        received_.push_back(r);
        break;
      }
      default:
        // Every keyboard device announces each change: the first device
        // that announced one is the one counted.
        if (event.type == xkb_event_ && reinterpret_cast<XkbEvent&>(event).any.xkb_type == XkbMapNotify) {
          const unsigned int device = reinterpret_cast<XkbEvent&>(event).any.device;
          if (!counted_device_) counted_device_ = device;
          if (device == *counted_device_) ++keymap_changes_;
        }
        break;
    }
  }

  Display* display_ = nullptr;
  Window window_ = 0;
  std::mutex mutex_;
  std::vector<Received> received_;
  int keymap_changes_ = 0;
  int xkb_event_ = -1;
  std::optional<unsigned int> counted_device_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace palomir::testing
