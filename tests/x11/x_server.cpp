#include "x11/x_server.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/x11/connection.h"

namespace palomir::testing {
namespace {

// X servers started side by side take their numbers through the X lock file:
// a server whose number is taken exits at start-up, before it opens any
// socket. (Not -displayfd: a server started that way takes no lock, and one
// in another network namespace then replaces a running server's socket file.)
long read_pid(const std::string& path) {
  std::ifstream in(path);
  long pid = -1;
  in >> pid;
  return pid;
}

bool in_use(int n) {
  return std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
         std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock");
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Numbers to try, from a place that differs between processes. `start`
// answers the server or writes why not into `why`.
template <typename Start>
std::unique_ptr<XServer> first_that_starts(Start start) {
  std::string why;
  int tried = 0;
  for (int tries = 0, n = 100 + static_cast<int>(getpid() % 400); tries < 40; ++tries, n = 100 + (n - 100 + 7) % 500) {
    if (in_use(n)) continue;
    ++tried;
    if (auto server = start(n, why)) return server;
  }
  throw std::runtime_error("no X server could be started (" + std::to_string(tried) + " tried; last: " + why + ")");
}

void stop_process(pid_t pid) {
  kill(pid, SIGTERM);
  for (int i = 0; i < 250; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) != 0 && kill(pid, 0) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Ready when the lock names `pid` and the display accepts a connection;
// false once `pid` has exited (its number was taken) or after 30 s.
bool wait_ready(int n, pid_t pid, bool own_child) {
  x11::init_threads();
  const std::string name = ":" + std::to_string(n);
  for (int i = 0; i < 1200; ++i) {
    if (own_child ? waitpid(pid, nullptr, WNOHANG) != 0 : kill(pid, 0) != 0) return false;
    if (read_pid("/tmp/.X" + std::to_string(n) + "-lock") == pid) {
      if (Display* d = XOpenDisplay(name.c_str())) {
        XCloseDisplay(d);
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

}  // namespace

XServer::XServer(int number, pid_t pid) : name_(":" + std::to_string(number)), pid_(pid) {}

std::unique_ptr<XServer> XServer::xvfb(int width, int height, const std::vector<std::string>& extra) {
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  return first_that_starts([&](int n, std::string& why) -> std::unique_ptr<XServer> {
    std::vector<std::string> args = {"Xvfb", ":" + std::to_string(n), "-screen", "0", screen,
                                     "-nolisten", "tcp", "+extension", "RANDR", "-noreset"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The server's own messages, kept to explain a failed start.
    const std::string log = "/tmp/palomir-xvfb-" + std::to_string(getpid()) + "-" + std::to_string(n) + ".log";
    const pid_t pid = fork();
    if (pid == 0) {
      if (FILE* f = std::freopen(log.c_str(), "w", stderr)) dup2(fileno(f), 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("Xvfb", argv.data());
      std::fprintf(stderr, "exec Xvfb: %s\n", std::strerror(errno));
      _exit(127);
    }
    if (pid < 0) {
      why = std::string("fork: ") + std::strerror(errno);
      return nullptr;
    }
    const bool ready = wait_ready(n, pid, true);
    if (!ready) {
      why = ":" + std::to_string(n) + ": " + read_text(log);
      stop_process(pid);
    }
    std::remove(log.c_str());
    return ready ? std::unique_ptr<XServer>(new XServer(n, pid)) : nullptr;
  });
}

std::unique_ptr<XServer> XServer::monitors(const std::vector<std::string>& layout) {
  return first_that_starts([&](int n, std::string& why) -> std::unique_ptr<XServer> {
    std::string command = std::string(PALOMIR_SHARED_TOOLS) + "/xdummy-monitors :" + std::to_string(n);
    for (const auto& m : layout) command += " '" + m + "'";
    FILE* out = popen(command.c_str(), "r");
    if (out == nullptr) {
      why = "cannot run xdummy-monitors";
      return nullptr;
    }
    long pid = 0;
    if (std::fscanf(out, "%ld", &pid) != 1) pid = 0;
    pclose(out);
    if (pid <= 0) {
      why = "xdummy-monitors :" + std::to_string(n) + " failed";
      return nullptr;
    }
    if (wait_ready(n, static_cast<pid_t>(pid), false)) return std::unique_ptr<XServer>(new XServer(n, static_cast<pid_t>(pid)));
    why = "the dummy-driver server on :" + std::to_string(n) + " did not become ready";
    stop_process(static_cast<pid_t>(pid));
    return nullptr;
  });
}

std::unique_ptr<XServer> XServer::with_keyboard() {
  return first_that_starts([&](int n, std::string& why) -> std::unique_ptr<XServer> {
    char pattern[] = "/tmp/palomir-xkbd-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      why = std::string("mkdtemp: ") + std::strerror(errno);
      return nullptr;
    }
    const std::string dir = pattern;
    const std::string socket = dir + "/keyboard";
    {
      std::ofstream conf(dir + "/xorg.conf");
      conf << "Section \"ServerFlags\"\n  Option \"AutoAddDevices\" \"false\"\nEndSection\n"
              "Section \"Device\"\n  Identifier \"d\"\n  Driver \"dummy\"\n  VideoRam 32768\nEndSection\n"
              "Section \"Monitor\"\n  Identifier \"m\"\n  HorizSync 5.0-1000.0\n  VertRefresh 5.0-200.0\nEndSection\n"
              "Section \"Screen\"\n  Identifier \"s\"\n  Device \"d\"\n  Monitor \"m\"\n  DefaultDepth 24\n"
              "  SubSection \"Display\"\n    Depth 24\n    Virtual 1024 768\n  EndSubSection\nEndSection\n"
              "Section \"InputDevice\"\n  Identifier \"customer keyboard\"\n  Driver \"inputtest\"\n"
              "  Option \"SocketPath\" \""
           << socket
           << "\"\n  Option \"DeviceType\" \"Keyboard\"\nEndSection\n"
              "Section \"ServerLayout\"\n  Identifier \"l\"\n  Screen \"s\"\n"
              "  InputDevice \"customer keyboard\" \"CoreKeyboard\"\nEndSection\n";
    }
    const std::string display = ":" + std::to_string(n);
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      execlp("Xorg", "Xorg", display.c_str(), "-noreset", "-nolisten", "tcp", "-config", (dir + "/xorg.conf").c_str(),
             "-configdir", dir.c_str(), "-logfile", (dir + "/Xorg.log").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid > 0 && wait_ready(n, pid, true)) {
      auto server = std::unique_ptr<XServer>(new XServer(n, pid));
      server->directory_ = dir;
      server->keyboard_ = socket;
      return server;
    }
    why = pid < 0 ? std::string("fork: ") + std::strerror(errno) : read_text(dir + "/Xorg.log");
    if (pid > 0) stop_process(pid);
    std::filesystem::remove_all(dir);
    return nullptr;
  });
}

XServer::~XServer() {
  stop_process(pid_);
  if (!directory_.empty()) std::filesystem::remove_all(directory_);
}

}  // namespace palomir::testing
