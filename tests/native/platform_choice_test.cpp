#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/platform.h"

namespace palomir::platform {
namespace {

struct Case {
  const char* what;
  std::map<std::string, std::string> env;
  Kind kind;
};

TEST(PlatformChoice, FollowsTheSessionUnlessTold) {
  const Case cases[] = {
      {"nothing set", {}, Kind::X11},
      {"an X session", {{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":0"}}, Kind::X11},
      {"a Wayland session", {{"XDG_SESSION_TYPE", "wayland"}}, Kind::Wayland},
      {"a Wayland display alone", {{"WAYLAND_DISPLAY", "wayland-0"}}, Kind::Wayland},
      {"an empty Wayland display", {{"WAYLAND_DISPLAY", ""}}, Kind::X11},
      {"tty session with a Wayland display", {{"XDG_SESSION_TYPE", "tty"}, {"WAYLAND_DISPLAY", "w"}}, Kind::Wayland},
      {"forced x11 on Wayland", {{"XDG_SESSION_TYPE", "wayland"}, {"PALOMIR_PLATFORM", "x11"}}, Kind::X11},
      {"forced wayland on X", {{"XDG_SESSION_TYPE", "x11"}, {"PALOMIR_PLATFORM", "wayland"}}, Kind::Wayland},
  };
  for (const Case& c : cases) {
    auto got = choose([&c](const char* key) -> const char* {
      auto it = c.env.find(key);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    ASSERT_TRUE(got.has_value()) << c.what;
    EXPECT_EQ(got->kind, c.kind) << c.what;
    EXPECT_FALSE(got->reason.empty()) << c.what;
  }
}

TEST(PlatformChoice, AnUnknownPlatformIsRefusedByName) {
  auto got = choose([](const char* key) -> const char* {
    return std::string(key) == "PALOMIR_PLATFORM" ? "macos" : nullptr;
  });
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().find("macos"), std::string::npos);
}

}  // namespace
}  // namespace palomir::platform
