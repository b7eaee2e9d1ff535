#pragma once
// A sway session for one test: headless sway (pixman renderer, no input
// devices) in its own dbus-run-session, as an unprivileged user (uid 65534
// when the tests run as root) with its own runtime directory, one output
// HEADLESS-1 of 1280x720 and the keyboard layout asked for. Everything
// started is ended by the destructor, which fails the test if a process of
// the session is left.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace palomir::testing {

class SwayStack {
 public:
  struct Options {
    std::string xkb_layout = "us";  // `input * xkb_layout`, and XKB_DEFAULT_LAYOUT of the session
    bool xwayland = false;
  };
  // Throws std::runtime_error with the session's log when it does not come up.
  static std::unique_ptr<SwayStack> start(const Options& options);
  static std::unique_ptr<SwayStack> start() { return start(Options{}); }
  ~SwayStack();
  SwayStack(const SwayStack&) = delete;
  SwayStack& operator=(const SwayStack&) = delete;

  const std::string& runtime_dir() const { return runtime_dir_; }
  // The compositor's socket, a path: WAYLAND_DISPLAY may name it whole.
  const std::string& wayland_socket() const { return socket_; }
  const std::string& bus_address() const { return bus_address_; }
  // With Options::xwayland: sway's Xwayland display (":N").
  const std::string& x_display() const { return x_display_; }
  std::string log() const;
  // Ends sway as a crash would.
  void kill_sway();
  pid_t sway_pid() const { return sway_; }
  std::vector<pid_t> session_processes() const;

 private:
  SwayStack() = default;
  void stop();
  std::string runtime_dir_, log_path_, socket_, bus_address_, x_display_;
  pid_t leader_ = -1;
  int stdin_ = -1;
  pid_t sway_ = -1;
};

}  // namespace palomir::testing
