#pragma once
// A GNOME session for one test: headless mutter, PipeWire and WirePlumber
// in their own dbus-run-session, as an unprivileged user (uid 65534 when the
// tests run as root) with their own runtime directory. The test process
// talks to that session bus (its config admits root) and PipeWire socket.
// Everything started is ended by the destructor, which fails the test if a
// process of the session is left.
#include <sys/types.h>

#include <QDBusConnection>
#include <QString>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace palomir::testing {

class FakeLocaled;

class GnomeStack {
 public:
  struct Options {
    std::vector<std::string> monitors{"1280x720"};  // mutter's virtual monitors
    std::string xkb_layout;  // mutter's keymap, through a stand-in localed; empty: its default (us)
    bool xwayland = false;
  };
  // Throws std::runtime_error with the session's log when it does not come up.
  static std::unique_ptr<GnomeStack> start(const Options& options);
  static std::unique_ptr<GnomeStack> start() { return start(Options{}); }
  ~GnomeStack();
  GnomeStack(const GnomeStack&) = delete;
  GnomeStack& operator=(const GnomeStack&) = delete;

  QDBusConnection bus() const;
  const std::string& bus_address() const { return bus_address_; }
  const std::string& runtime_dir() const { return runtime_dir_; }
  std::string wayland_socket() const { return runtime_dir_ + "/" + display_; }
  std::string pipewire_socket() const { return runtime_dir_ + "/pipewire-0"; }
  std::string log() const;  // what the session wrote on stderr
  // With Options::xwayland: mutter's Xwayland display (":N") and the cookie
  // file X clients need, as a desktop session hands them to its programs.
  const std::string& x_display() const { return x_display_; }
  const std::string& xauthority() const { return xauthority_; }

  // pw-dump's JSON of the session's PipeWire graph.
  std::string pw_dump() const;
  // Ends mutter as a crash would.
  void kill_mutter();
  pid_t mutter_pid() const { return mutter_; }
  // Whether a process whose environment names this session's runtime
  // directory still runs.
  std::vector<pid_t> session_processes() const;

 private:
  GnomeStack();
  void stop();
  std::unique_ptr<FakeLocaled> localed_;
  QString system_bus_name_;
  std::string runtime_dir_;
  std::string display_ = "wl-palomir";
  std::string log_path_;
  std::string x_display_, xauthority_;
  QString bus_name_;
  std::string bus_address_;
  pid_t leader_ = -1;
  int stdin_ = -1;  // the script's stdin; closed, the session ends
  pid_t mutter_ = -1;
};

}  // namespace palomir::testing
