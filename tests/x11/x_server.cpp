#include "x11/x_server.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "x11/connection.h"

namespace palomir::testing {
namespace {

void stop_server(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) != 0 && kill(pid, 0) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Reads what Xvfb writes to -displayfd: the display number, once the server
// accepts connections. Empty when it exits first or stays silent for 30 s.
std::string read_display_number(int fd) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
    char buffer[32];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return {};
    text.append(buffer, static_cast<size_t>(n));
  }
  return text.substr(0, text.find('\n'));
}

// The pid recorded in a display's lock file, or -1.
long lock_owner(int display) {
  std::ifstream lock("/tmp/.X" + std::to_string(display) + "-lock");
  long pid = -1;
  lock >> pid;
  return pid;
}

bool wait_ready(const std::string& name) {
  x11::init_threads();
  for (int i = 0; i < 400; ++i) {
    if (Display* d = XOpenDisplay(name.c_str())) {
      XCloseDisplay(d);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

}  // namespace

std::unique_ptr<XServer> XServer::xvfb(int width, int height, const std::vector<std::string>& extra) {
  // Xvfb picks a free display itself and reports it when ready, so tests
  // running side by side never race for a number.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp",
                                   "+extension", "RANDR", "-noreset"};
  args.insert(args.end(), extra.begin(), extra.end());
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 3);  // dup2 leaves the copy open across exec
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("Xvfb", argv.data());
    _exit(127);
  }
  close(fds[1]);
  const std::string number = pid > 0 ? read_display_number(fds[0]) : std::string();
  close(fds[0]);
  if (number.empty()) {
    if (pid > 0) stop_server(pid);
    throw std::runtime_error("Xvfb did not start");
  }
  return std::unique_ptr<XServer>(new XServer(":" + number, pid));
}

std::unique_ptr<XServer> XServer::monitors(const std::vector<std::string>& layout) {
  // The dummy-driver server takes a display number from us; when another
  // server takes the same number first, ours fails and the lock file names
  // the other one: try the next number.
  for (int n = 70 + (getpid() % 50), tries = 0; tries < 20; ++n, ++tries) {
    if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
        std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
      continue;
    }
    const std::string name = ":" + std::to_string(n);
    std::string command = std::string(PALOMIR_SHARED_TOOLS) + "/xdummy-monitors " + name;
    for (const auto& m : layout) command += " '" + m + "'";
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) throw std::runtime_error("cannot run xdummy-monitors");
    long pid = 0;
    if (std::fscanf(out, "%ld", &pid) != 1) pid = 0;
    pclose(out);
    if (pid <= 0) continue;
    if (lock_owner(n) == pid && wait_ready(name)) return std::unique_ptr<XServer>(new XServer(name, static_cast<pid_t>(pid)));
    kill(static_cast<pid_t>(pid), SIGTERM);
  }
  throw std::runtime_error("xdummy-monitors did not start");
}

XServer::~XServer() { stop_server(pid_); }

}  // namespace palomir::testing
