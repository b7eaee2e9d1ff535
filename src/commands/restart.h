#pragma once
// Restarting the agent in place: the process image is replaced by a fresh
// start of the same executable with the same arguments (same process id, so
// whatever launched the agent keeps watching the right process).
#include <string>
#include <vector>

#include "common/result.h"
#include "commands/child_reaper.h"

namespace palomir::commands {

struct LaunchCommand {
  std::string executable;              // the running executable's path
  std::vector<std::string> arguments;  // argv, argv[0] included
};

// The executable and arguments of this process, from /proc/self. Read it at
// start-up: the web engine may later rewrite the process's argument area.
Result<LaunchCommand> read_launch_command();

// Marks every descriptor above standard error close-on-exec (so windows,
// sockets and the web engine's helpers are released with the old image),
// restores default signal handling, and execs `launch`. Never returns: when
// exec fails the process ends all the same, with a line on standard error.
[[noreturn]] void exec_fresh_instance(const LaunchCommand& launch);

// Children that exist before this process has started any were left by the
// image a restart replaced (the web engine's helpers); nobody else would
// wait for them, so the reaper does, and none stays a zombie. Call first
// thing at start-up.
void reap_inherited_children(ChildReaper& reaper);

}  // namespace palomir::commands
