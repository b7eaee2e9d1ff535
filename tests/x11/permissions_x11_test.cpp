#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "permissions/permissions.h"
#include "permissions/permissions_x11.h"
#include "x11/connection.h"
#include "x11/x_server.h"

using namespace palomir;

namespace {

// An Xvfb started without the XTest extension.
class XvfbWithoutXTest {
 public:
  XvfbWithoutXTest() {
    for (int n = 450 + getpid() % 40; n < 600; ++n) {
      if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
          !std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
        name_ = ":" + std::to_string(n);
        break;
      }
    }
    pid_ = fork();
    if (pid_ == 0) {
      execlp("Xvfb", "Xvfb", name_.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp", "-extension", "XTEST",
             "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    x11::init_threads();
    for (int i = 0; i < 200; ++i) {
      if (Display* d = XOpenDisplay(name_.c_str())) {
        XCloseDisplay(d);
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~XvfbWithoutXTest() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST(X11Permissions, ReadableScreenAndXTestGrantBoth) {
  auto server = palomir::testing::XServer::xvfb(640, 480);
  permissions::X11Permissions p(server->name());
  auto answer = permissions::query_permissions(p);
  EXPECT_TRUE(answer.screen);
  EXPECT_TRUE(answer.input);
  EXPECT_TRUE(answer.applicable);
  EXPECT_TRUE(p.request_screen_capture());
}

TEST(X11Permissions, NoXTestMeansNoInput) {
  XvfbWithoutXTest server;
  ASSERT_TRUE(server.ready());
  permissions::X11Permissions p(server.name());
  auto answer = permissions::query_permissions(p);
  EXPECT_TRUE(answer.screen);
  EXPECT_FALSE(answer.input);
  EXPECT_TRUE(answer.applicable);
}

TEST(X11Permissions, NoDisplayGrantsNothingButStaysApplicable) {
  permissions::X11Permissions p(":999");
  auto answer = permissions::query_permissions(p);
  EXPECT_FALSE(answer.screen);
  EXPECT_FALSE(answer.input);
  EXPECT_TRUE(answer.applicable);
  EXPECT_FALSE(p.request_screen_capture());
}

TEST(X11Permissions, AnswersFollowTheServerNotACache) {
  permissions::X11Permissions p;  // $DISPLAY, set below
  const char* old = std::getenv("DISPLAY");
  const std::string saved = old != nullptr ? old : "";
  {
    auto server = palomir::testing::XServer::xvfb(320, 240);
    setenv("DISPLAY", server->name().c_str(), 1);
    EXPECT_TRUE(p.screen_capture_granted());
  }
  // The server is gone now.
  EXPECT_FALSE(p.screen_capture_granted());
  EXPECT_FALSE(p.input_trusted());
  if (old != nullptr) {
    setenv("DISPLAY", saved.c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

TEST(X11Permissions, InstallStateOfThisExecutable) {
  permissions::X11Permissions p(":999");
  auto state = permissions::install_state_for(p.executable_path());
  EXPECT_TRUE(state.path.ends_with("/x11_tests")) << state.path;
  EXPECT_FALSE(state.translocated);
  EXPECT_FALSE(state.in_applications);
}

}  // namespace
