#include "wayland/gnome_stack.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <poll.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDBusConnection>

#include <functional>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "platform/gnome/dbus_wait.h"
#include "wayland/fake_localed.h"
#include "wayland/process_util.h"

namespace palomir::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
// Generous: two cores shared by several builds.
constexpr auto kStartTimeout = 30s;

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A process's environment holds `entry`.
bool environ_has(pid_t pid, const std::string& entry) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, end - start, entry) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Fields of /proc/PID/stat after the command: state, ppid, pgrp.
bool stat_of(pid_t pid, char& state, pid_t& ppid, pid_t& pgrp) {
  std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return false;
  std::istringstream in(text.substr(close_paren + 2));
  in >> state >> ppid >> pgrp;
  return bool(in);
}

std::vector<pid_t> all_pids() {
  std::vector<pid_t> pids;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      long pid = strtol(e->d_name, &end, 10);
      if (end && *end == 0 && pid > 0) pids.push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
  }
  return pids;
}

std::atomic<int> g_bus_counter{0};

// Asks `done` again after every change that `watch` reports, until it answers
// true (then true) or the deadline passes (then false).
bool wait_on_changes(const std::string& watch, uint32_t mask, std::chrono::steady_clock::time_point deadline,
                     const std::function<bool()>& done) {
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  inotify_add_watch(fd, watch.c_str(), mask);
  bool answered = false;
  for (;;) {
    if ((answered = done())) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char events[4096];
      while (read(fd, events, sizeof events) > 0) {
      }
    }
  }
  close(fd);
  return answered;
}

// Waits, on the directory's changes, until `path` exists in it.
bool wait_for_file(const std::string& dir, const std::string& path, std::chrono::steady_clock::time_point deadline) {
  return wait_on_changes(dir, IN_CREATE | IN_MOVED_TO, deadline, [&] { return fs::exists(path); });
}

// Waits, on the file's changes, until `text` appears in the log; answers
// what follows it on that line.
std::string wait_in_log(const std::string& path, const std::string& text, std::chrono::steady_clock::time_point deadline) {
  std::string found;
  wait_on_changes(path, IN_MODIFY, deadline, [&] {
    const std::string log = read_text(path);
    const auto at = log.find(text);
    if (at == std::string::npos) return false;
    const auto end = log.find('\n', at);
    found = log.substr(at + text.size(), end == std::string::npos ? std::string::npos : end - at - text.size());
    return true;
  });
  return found;
}

}  // namespace

std::unique_ptr<GnomeStack> GnomeStack::start(const Options& options) {
  std::unique_ptr<GnomeStack> stack(new GnomeStack());
  char dir[] = "/tmp/palomir-gnome.XXXXXX";
  if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
  stack->runtime_dir_ = dir;
  const bool root = geteuid() == 0;
  if (root && chown(dir, kNobody, kNobody) != 0) throw std::runtime_error("chown of the runtime dir failed");
  chmod(dir, 0700);
  // The log sits beside, not inside: the session's user cannot write the
  // root-owned file, but its stderr is opened by us.
  stack->log_path_ = stack->runtime_dir_ + ".log";

  int out[2], in[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string script = std::string(PALOMIR_WAYLAND_TEST_DIR) + "/gnome-stack.sh";
  const std::string config = "--config-file=" + std::string(PALOMIR_WAYLAND_TEST_DIR) + "/session-bus.conf";

  std::vector<std::string> args;
  if (root) args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  for (const char* a : {"dbus-run-session", config.c_str(), "--", "/bin/sh", script.c_str(), stack->display_.c_str()})
    args.emplace_back(a);
  for (const auto& m : options.monitors) args.push_back(m);

  std::vector<std::string> env = {
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "XDG_RUNTIME_DIR=" + stack->runtime_dir_,
      "HOME=" + stack->runtime_dir_,
      "XDG_CONFIG_HOME=" + stack->runtime_dir_ + "/config",
      "XDG_SESSION_TYPE=wayland",
      "NO_AT_BRIDGE=1",
      "LANG=C.UTF-8",
  };
  // libxkbcommon's defaults: mutter builds its keymap from them when no
  // GNOME shell sets one.
  const bool localed = !options.xkb_layout.empty();
  if (localed) {
    env.push_back("PALOMIR_LOCALED=1");
    env.push_back("PALOMIR_BUS_CONFIG=" + std::string(PALOMIR_WAYLAND_TEST_DIR) + "/session-bus.conf");
  }
  if (options.xwayland) env.push_back("PALOMIR_XWAYLAND=1");

  const int log_fd = open(stack->log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setsid();  // its own process group, ended as one
    chdir("/");
    dup2(out[1], STDOUT_FILENO);
    if (log_fd >= 0) dup2(log_fd, STDERR_FILENO);
    dup2(in[0], STDIN_FILENO);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(in[0]);
  if (log_fd >= 0) close(log_fd);
  stack->leader_ = pid;
  stack->stdin_ = in[1];

  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  std::string buffer, line, address;
  while (address.empty() || stack->mutter_ < 0) {
    if (!read_line(out[0], buffer, line, deadline)) {
      close(out[0]);
      throw std::runtime_error("the GNOME session did not start:\n" + stack->log());
    }
    if (line.starts_with("bus ")) address = line.substr(4);
    if (line.starts_with("pipewire ")) {
      if (!wait_for_file(stack->runtime_dir_, stack->pipewire_socket(), deadline))
        throw std::runtime_error("PipeWire did not open its socket:\n" + stack->log());
      (void)!write(in[1], "pipewire up\n", 12);
    }
    if (line.starts_with("mutter ")) stack->mutter_ = static_cast<pid_t>(std::stol(line.substr(7)));
    if (line.starts_with("system-bus ") && localed) {
      const QString name = QString("palomir-gnome-system-%1").arg(g_bus_counter++);
      QDBusConnection system = QDBusConnection::connectToBus(QString::fromStdString(line.substr(11)), name);
      stack->localed_ = std::make_unique<FakeLocaled>(QString::fromStdString(options.xkb_layout));
      if (!system.registerObject("/org/freedesktop/locale1", stack->localed_.get(), QDBusConnection::ExportAllProperties) ||
          !system.registerService("org.freedesktop.locale1"))
        throw std::runtime_error("cannot stand in for localed: " + system.lastError().message().toStdString());
      stack->system_bus_name_ = name;
      (void)!write(in[1], "go\n", 3);
    }
  }
  close(out[0]);

  stack->bus_address_ = address;
  stack->bus_name_ = QString("palomir-gnome-%1").arg(g_bus_counter++);
  QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(address), stack->bus_name_);
  if (!bus.isConnected())
    throw std::runtime_error("cannot connect to the session's bus: " + bus.lastError().message().toStdString());
  for (const char* name : {"org.gnome.Mutter.DisplayConfig", "org.gnome.Mutter.ScreenCast", "org.gnome.Mutter.RemoteDesktop"}) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!platform::gnome::wait_for_name(bus, name, std::max(left, 1ms)))
      throw std::runtime_error(std::string(name) + " did not appear:\n" + stack->log());
  }
  // mutter opens its Wayland socket before it takes its bus names; PipeWire
  // is up before mutter asks it for anything. Checked, not assumed.
  if (!fs::exists(stack->wayland_socket()) || !fs::exists(stack->pipewire_socket()))
    throw std::runtime_error("no Wayland or PipeWire socket:\n" + stack->log());
  if (options.xwayland) {
    stack->x_display_ = wait_in_log(stack->log_path_, "Using public X11 display ", deadline);
    if (auto comma = stack->x_display_.find(','); comma != std::string::npos) stack->x_display_.resize(comma);
    for (const auto& entry : fs::directory_iterator(stack->runtime_dir_))
      if (entry.path().filename().string().starts_with(".mutter-Xwaylandauth.")) stack->xauthority_ = entry.path();
    if (stack->x_display_.empty() || stack->xauthority_.empty())
      throw std::runtime_error("mutter started no Xwayland:\n" + stack->log());
  }
  return stack;
}

GnomeStack::GnomeStack() = default;

GnomeStack::~GnomeStack() {
  stop();
  const auto left = session_processes();
  if (!left.empty()) {
    std::string pids;
    for (pid_t p : left) pids += " " + std::to_string(p);
    ADD_FAILURE() << "processes of the GNOME session still run:" << pids;
    for (pid_t p : left) kill(p, SIGKILL);
  }
  std::error_code ec;
  // An Xwayland that did not get to clean up (mutter killed) leaves its
  // displays' locks and sockets: mutter's public one and the next.
  if (!x_display_.empty()) {
    const int n = std::atoi(x_display_.c_str() + 1);
    for (int d : {n, n + 1}) {
      const std::string lock = "/tmp/.X" + std::to_string(d) + "-lock";
      std::ifstream in(lock);
      long pid = 0;
      if (in >> pid && pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0) {
        fs::remove(lock, ec);
        fs::remove("/tmp/.X11-unix/X" + std::to_string(d), ec);
      }
    }
  }
  fs::remove_all(runtime_dir_, ec);
  fs::remove(log_path_, ec);
}

QDBusConnection GnomeStack::bus() const { return QDBusConnection(bus_name_); }

std::string GnomeStack::log() const { return read_text(log_path_); }

void GnomeStack::kill_mutter() {
  if (mutter_ > 0) kill(mutter_, SIGKILL);
}

std::vector<pid_t> GnomeStack::session_processes() const {
  std::vector<pid_t> found;
  const std::string entry = "XDG_RUNTIME_DIR=" + runtime_dir_;
  for (pid_t pid : all_pids()) {
    char state;
    pid_t ppid, pgrp;
    if (!stat_of(pid, state, ppid, pgrp) || state == 'Z') continue;
    if (environ_has(pid, entry)) found.push_back(pid);
  }
  return found;
}

void GnomeStack::stop() {
  if (!bus_name_.isEmpty()) QDBusConnection::disconnectFromBus(bus_name_);
  if (!system_bus_name_.isEmpty()) QDBusConnection::disconnectFromBus(system_bus_name_);
  if (stdin_ >= 0) close(stdin_);  // the script's cue to end the session, mutter first
  stdin_ = -1;
  if (leader_ < 0) return;
  const pid_t group = leader_;
  if (!wait_child(leader_, 10s)) kill(-group, SIGTERM);
  if (!wait_child(leader_, 5s)) {
    kill(-group, SIGKILL);
    wait_child(leader_, 5s);
  }
  // Members whose parent died first were handed to us (the test binary is
  // a subreaper): reap them; wait for the rest to end.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool killed = false;
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<pid_t> members;
    for (pid_t pid : all_pids()) {
      char state;
      pid_t ppid, pgrp;
      if (!stat_of(pid, state, ppid, pgrp) || pgrp != group) continue;
      if (state == 'Z' && ppid != getpid()) continue;  // not ours to reap
      members.push_back(pid);
    }
    if (members.empty()) break;
    if (!killed && std::chrono::steady_clock::now() > deadline - 5s) {
      kill(-group, SIGKILL);
      killed = true;
    }
    for (pid_t pid : members) wait_child(pid, 500ms);
  }
  leader_ = -1;
}

std::string GnomeStack::pw_dump() const {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  const std::string remote = "PIPEWIRE_REMOTE=" + pipewire_socket();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>("pw-dump"), nullptr};
    std::string path = "PATH=/usr/bin:/bin";
    char* envp[] = {const_cast<char*>(remote.c_str()), path.data(), nullptr};
    execvpe("pw-dump", argv, envp);
    _exit(127);
  }
  close(out[1]);
  std::string text, buffer, line;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (read_line(out[0], buffer, line, deadline)) text += line + "\n";
  text += buffer;
  close(out[0]);
  wait_child(pid, 5s);
  return text;
}

}  // namespace palomir::testing
