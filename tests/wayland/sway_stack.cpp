#include "wayland/sway_stack.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "wayland/process_util.h"

namespace palomir::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr auto kStartTimeout = 30s;  // two cores shared by several builds

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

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

// Asks `done` again after every change that `watch` reports, until it
// answers true or the deadline passes.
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

}  // namespace

std::unique_ptr<SwayStack> SwayStack::start(const Options& options) {
  std::unique_ptr<SwayStack> stack(new SwayStack());
  char dir[] = "/tmp/palomir-sway.XXXXXX";
  if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
  stack->runtime_dir_ = dir;
  const bool root = geteuid() == 0;
  if (root && chown(dir, kNobody, kNobody) != 0) throw std::runtime_error("chown of the runtime dir failed");
  chmod(dir, 0700);
  stack->log_path_ = stack->runtime_dir_ + ".log";
  const std::string config = stack->runtime_dir_ + ".config";
  {
    // One output, no bar, no borders: the test client fills it exactly.
    std::ofstream out(config);
    out << "output HEADLESS-1 resolution 1280x720 position 0 0\n"
        << "input * xkb_layout " << options.xkb_layout << "\n"
        << "default_border none\n"
        << "default_floating_border none\n"
        << "focus_follows_mouse no\n"
        // Headless outputs draw the pointer into the picture (no cursor
        // plane): hidden while it rests, so pixels can be compared.
        << "seat * hide_cursor 100\n"
        << "xwayland " << (options.xwayland ? "enable" : "disable") << "\n";
    // X clients (the agent's windows) float where they put themselves,
    // as on a stacking desktop, instead of splitting the test client's tile.
    if (options.xwayland) out << "for_window [shell=\"xwayland\"] floating enable\n";
    // Xwayland admits only its own user; the tests' programs run as root
    // (on a desktop the agent is the user's own program). Named once it is.
    if (options.xwayland)
      out << "exec sh -c 'xhost +si:localuser:root >/dev/null && echo \"$DISPLAY\" > \"$XDG_RUNTIME_DIR/x-display.new\" && mv \"$XDG_RUNTIME_DIR/x-display.new\" \"$XDG_RUNTIME_DIR/x-display\"'\n";
  }
  chmod(config.c_str(), 0644);

  int out[2], in[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string script = std::string(PALOMIR_WAYLAND_TEST_DIR) + "/sway-stack.sh";
  const std::string bus_config = "--config-file=" + std::string(PALOMIR_WAYLAND_TEST_DIR) + "/session-bus.conf";
  std::vector<std::string> args;
  if (root) args = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  for (const char* a : {"dbus-run-session", bus_config.c_str(), "--", "/bin/sh", script.c_str(), config.c_str()})
    args.emplace_back(a);
  std::vector<std::string> env = {
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "XDG_RUNTIME_DIR=" + stack->runtime_dir_,
      "HOME=" + stack->runtime_dir_,
      "XDG_CONFIG_HOME=" + stack->runtime_dir_ + "/config",
      "XDG_SESSION_TYPE=wayland",
      "LANG=C.UTF-8",
      "XKB_DEFAULT_LAYOUT=" + options.xkb_layout,
  };

  const int log_fd = open(stack->log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setsid();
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
  std::string buffer, line;
  while (stack->bus_address_.empty() || stack->sway_ < 0) {
    if (!read_line(out[0], buffer, line, deadline)) {
      close(out[0]);
      throw std::runtime_error("the sway session did not start:\n" + stack->log());
    }
    if (line.starts_with("bus ")) stack->bus_address_ = line.substr(4);
    if (line.starts_with("sway ")) stack->sway_ = static_cast<pid_t>(std::stol(line.substr(5)));
  }
  close(out[0]);
  // sway's socket is the first free wayland-N of its runtime directory.
  const bool up = wait_on_changes(stack->runtime_dir_, IN_CREATE | IN_MOVED_TO, deadline, [&] {
    for (const auto& e : fs::directory_iterator(stack->runtime_dir_)) {
      const std::string name = e.path().filename();
      if (name.starts_with("wayland-") && !name.ends_with(".lock") && e.is_socket()) {
        stack->socket_ = e.path();
        return true;
      }
    }
    return false;
  });
  if (!up) throw std::runtime_error("sway opened no Wayland socket:\n" + stack->log());
  if (options.xwayland) {
    // sway hands its programs the X display it serves (Xwayland starts on
    // the first X client); the one its config starts writes it down.
    const std::string file = stack->runtime_dir_ + "/x-display";
    wait_on_changes(stack->runtime_dir_, IN_CLOSE_WRITE | IN_MOVED_TO, deadline, [&] {
      std::string text = read_text(file);
      if (text.empty() || text.back() != '\n') return false;
      text.pop_back();
      stack->x_display_ = text;
      return true;
    });
    if (stack->x_display_.empty()) throw std::runtime_error("sway named no X display:\n" + stack->log());
  }
  return stack;
}

SwayStack::~SwayStack() {
  stop();
  const auto left = session_processes();
  if (!left.empty()) {
    std::string pids;
    for (pid_t p : left) pids += " " + std::to_string(p);
    ADD_FAILURE() << "processes of the sway session still run:" << pids;
    for (pid_t p : left) kill(p, SIGKILL);
  }
  std::error_code ec;
  fs::remove_all(runtime_dir_, ec);
  fs::remove(log_path_, ec);
  fs::remove(runtime_dir_ + ".config", ec);
}

std::string SwayStack::log() const { return read_text(log_path_); }

void SwayStack::kill_sway() {
  if (sway_ > 0) kill(sway_, SIGKILL);
}

std::vector<pid_t> SwayStack::session_processes() const {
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

void SwayStack::stop() {
  if (stdin_ >= 0) close(stdin_);  // the script's cue to end the session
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
      if (state == 'Z' && ppid != getpid()) continue;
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

}  // namespace palomir::testing
