#include "x11/x_server.h"

#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "x11/connection.h"

namespace palomir::testing {
namespace {

int free_display_number() {
  for (int n = 70 + (getpid() % 50); n < 400; ++n) {
    if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
        !std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
      return n;
    }
  }
  throw std::runtime_error("no free X display number");
}

bool wait_ready(const std::string& name) {
  x11::init_threads();
  for (int i = 0; i < 200; ++i) {
    if (Display* d = XOpenDisplay(name.c_str())) {
      XCloseDisplay(d);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

}  // namespace

std::unique_ptr<XServer> XServer::xvfb(int width, int height) {
  const std::string name = ":" + std::to_string(free_display_number());
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  pid_t pid = fork();
  if (pid == 0) {
    execlp("Xvfb", "Xvfb", name.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
           "+extension", "RANDR", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0 || !wait_ready(name)) throw std::runtime_error("Xvfb did not start");
  return std::unique_ptr<XServer>(new XServer(name, pid));
}

std::unique_ptr<XServer> XServer::monitors(const std::vector<std::string>& layout) {
  const std::string name = ":" + std::to_string(free_display_number());
  std::string command = std::string(PALOMIR_SHARED_TOOLS) + "/xdummy-monitors " + name;
  for (const auto& m : layout) command += " '" + m + "'";
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) throw std::runtime_error("cannot run xdummy-monitors");
  long pid = 0;
  if (std::fscanf(out, "%ld", &pid) != 1) pid = 0;
  pclose(out);
  if (pid <= 0 || !wait_ready(name)) throw std::runtime_error("xdummy-monitors did not start");
  return std::unique_ptr<XServer>(new XServer(name, static_cast<pid_t>(pid)));
}

XServer::~XServer() {
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) != 0 && kill(pid_, 0) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace palomir::testing
