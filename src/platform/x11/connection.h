#pragma once
// The one shared piece of the X11 backends: opening a display connection,
// trapping protocol errors, probing extensions, and converting between root
// window coordinates and global display points (origin at the main
// display's top-left corner).
#include <X11/Xlib.h>

#include <memory>
#include <mutex>
#include <optional>

#include "platform/x11/threads.h"

namespace palomir::x11 {

struct Point {
  int x = 0;
  int y = 0;
};

class Connection {
 public:
  // A new connection to $DISPLAY (or `name`), or null when none can be made.
  // Each thread that talks to X uses its own connection.
  static std::unique_ptr<Connection> open(const char* name = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display() const { return display_; }
  ::Window root() const { return root_; }
  bool has_xtest() const { return xtest_; }
  bool has_shm() const { return shm_; }
  bool has_randr() const { return randr_; }  // 1.5 or later: monitors

  // Root coordinates of the main display's top-left corner: the primary
  // RandR monitor, else the first, else (0, 0).
  Point main_origin() const;
  Point to_root(Point global) const;
  Point to_global(Point root) const;

 private:
  explicit Connection(Display* display);
  Display* display_;
  ::Window root_;
  bool xtest_ = false;
  bool shm_ = false;
  bool randr_ = false;
};

// Collects X errors raised on this thread while alive instead of letting
// Xlib exit the process. failed() syncs first.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  bool failed();
  int error_code() const { return error_code_; }

 private:
  friend int trap_handler(Display*, XErrorEvent*);
  Display* display_;
  ErrorTrap* previous_;
  int error_code_ = 0;
};

}  // namespace palomir::x11
