// A sway session for tests outside this suite (the end-to-end test): starts
// the same stack as the wlroots tests, with Xwayland, prints what a program
// needs to join it as "env NAME=VALUE" lines and "ready", and ends it when
// stdin closes.
//   sway_session [--layout us|de]
#include <cstdio>
#include <iostream>
#include <string>

#include "wayland/sway_stack.h"

int main(int argc, char** argv) {
  palomir::testing::SwayStack::Options options;
  options.xwayland = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--layout" && i + 1 < argc) options.xkb_layout = argv[++i];
  }
  std::unique_ptr<palomir::testing::SwayStack> stack;
  try {
    stack = palomir::testing::SwayStack::start(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sway_session: %s\n", e.what());
    return 1;
  }
  std::printf("env WAYLAND_DISPLAY=%s\n", stack->wayland_socket().c_str());
  std::printf("env DISPLAY=%s\n", stack->x_display().c_str());
  std::printf("env DBUS_SESSION_BUS_ADDRESS=%s\n", stack->bus_address().c_str());
  std::printf("env XKB_DEFAULT_LAYOUT=%s\n", options.xkb_layout.c_str());
  std::printf("sway %d\nready\n", static_cast<int>(stack->sway_pid()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "log") std::fprintf(stderr, "%s", stack->log().c_str());
  }
  return 0;
}
