// The session with Xwayland, as the agent's own windows will use it: mutter
// names its X display and the cookie file X clients need.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "wayland/gnome_stack.h"

namespace palomir::testing {
namespace {

// xdpyinfo's exit status against `display`, bounded by coreutils' timeout.
int xdpyinfo(const std::string& display, const std::string& xauthority) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::string d = "DISPLAY=" + display, a = "XAUTHORITY=" + xauthority, path = "PATH=/usr/bin:/bin";
    char* argv[] = {const_cast<char*>("timeout"), const_cast<char*>("20"), const_cast<char*>("xdpyinfo"), nullptr};
    char* envp[] = {d.data(), a.data(), path.data(), nullptr};
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
    execve("/usr/bin/timeout", argv, envp);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(GnomeXwayland, XClientsReachMuttersXwaylandWithTheSessionsCookie) {
  GnomeStack::Options options;
  options.xwayland = true;
  auto stack = GnomeStack::start(options);
  ASSERT_TRUE(stack->x_display().starts_with(":")) << stack->x_display();
  EXPECT_EQ(xdpyinfo(stack->x_display(), stack->xauthority()), 0);
  EXPECT_NE(xdpyinfo(stack->x_display(), "/nonexistent"), 0);

  // The display is given back: no lock or socket left for the next server.
  const std::string n = stack->x_display().substr(1);
  stack.reset();
  EXPECT_FALSE(std::filesystem::exists("/tmp/.X" + n + "-lock"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/.X11-unix/X" + n));
}

}  // namespace
}  // namespace palomir::testing
