#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "permissions/permissions.h"
#include "platform/x11/permissions_x11.h"
#include "x11/x_server.h"

using namespace palomir;

namespace {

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
  auto server = palomir::testing::XServer::xvfb(640, 480, {"-extension", "XTEST"});
  permissions::X11Permissions p(server->name());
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
