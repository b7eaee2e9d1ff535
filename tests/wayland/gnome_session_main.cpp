// A GNOME session for tests outside this suite (the end-to-end test and the
// benchmark): starts the same stack, prints what a program needs to join it
// as "env NAME=VALUE" lines and "ready", and ends it when stdin closes.
//   gnome_session [--xwayland] [--layout us|de] [WxH ...]
#include <QCoreApplication>

#include <cstdio>
#include <iostream>
#include <string>

#include "wayland/gnome_stack.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  palomir::testing::GnomeStack::Options options;
  options.monitors.clear();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--xwayland") {
      options.xwayland = true;
    } else if (arg == "--layout" && i + 1 < argc) {
      options.xkb_layout = argv[++i];
    } else {
      options.monitors.push_back(arg);
    }
  }
  if (options.monitors.empty()) options.monitors.push_back("1280x720");
  std::unique_ptr<palomir::testing::GnomeStack> stack;
  try {
    stack = palomir::testing::GnomeStack::start(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gnome_session: %s\n", e.what());
    return 1;
  }
  std::printf("env WAYLAND_DISPLAY=%s\n", stack->wayland_socket().c_str());
  std::printf("env DBUS_SESSION_BUS_ADDRESS=%s\n", stack->bus_address().c_str());
  // PipeWire's socket by its directory: the session's runtime directory
  // stays the session's own.
  std::printf("env PIPEWIRE_RUNTIME_DIR=%s\n", stack->runtime_dir().c_str());
  if (options.xwayland) {
    std::printf("env DISPLAY=%s\n", stack->x_display().c_str());
    std::printf("env XAUTHORITY=%s\n", stack->xauthority().c_str());
  }
  std::printf("mutter %d\nready\n", static_cast<int>(stack->mutter_pid()));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "log") std::fprintf(stderr, "%s", stack->log().c_str());
  }
  return 0;
}
