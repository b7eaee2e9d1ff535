#pragma once
// inject_input and get_virtual_desktop_metrics.
#include <cstdint>

#include "capture/display_service.h"
#include "input/input_system.h"
#include "input/input_target.h"
#include "input/remote_event.h"
#include "shell/command_table.h"

namespace palomir::shell {

// The `event` argument: the complaint names the member, and the text names
// the command and the argument as well.
template <>
struct ArgDecoder<input::RemoteInputEvent> {
  static constexpr bool kFullError = true;
  static Result<input::RemoteInputEvent> decode(const Json& v, const DecodeContext& ctx);
};

// `own_pid` is the agent's own process id (getpid()).
void register_input_commands(CommandTable& table, input::InputTarget& target, input::InputSystem& system,
                             capture::DisplayService& displays, int64_t own_pid);

}  // namespace palomir::shell
