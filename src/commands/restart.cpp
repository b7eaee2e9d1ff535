#include "commands/restart.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "permissions/permissions.h"

namespace palomir::commands {
namespace {

void close_on_exec_from(int first) {
  if (close_range(static_cast<unsigned>(first), ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Older kernels: walk the open descriptors instead.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    if (fd >= first) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
}

std::vector<pid_t> own_children() {
  std::vector<pid_t> children;
  const pid_t self = getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid ...": comm may hold anything, so go from the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == self) children.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return children;
}

}  // namespace

void reap_inherited_children(ChildReaper& reaper) {
  for (pid_t child : own_children()) reaper.adopt(child);
}

Result<LaunchCommand> read_launch_command() {
  LaunchCommand launch;
  auto exe = permissions::read_self_executable();
  if (!exe) return fail(std::string("/proc/self/exe: ") + std::strerror(errno));
  launch.executable = *exe;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in.is_open()) return fail("/proc/self/cmdline을 읽을 수 없습니다");
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    launch.arguments.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  if (launch.arguments.empty()) launch.arguments.push_back(launch.executable);
  return launch;
}

void exec_fresh_instance(const LaunchCommand& launch) {
  std::vector<char*> argv;
  for (const auto& a : launch.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  // A program always gets its name as the first argument.
  if (argv.empty()) argv.push_back(const_cast<char*>(launch.executable.c_str()));
  argv.push_back(nullptr);

  std::fflush(nullptr);
  close_on_exec_from(3);
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) std::signal(s, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);

  execv(launch.executable.c_str(), argv.data());
  // The file may have been replaced since start-up; the running image is
  // still reachable here.
  const int first_error = errno;
  execv("/proc/self/exe", argv.data());
  std::fprintf(stderr, "restart: %s: %s\n", launch.executable.c_str(), std::strerror(first_error));
  _exit(EXIT_FAILURE);
}

}  // namespace palomir::commands
