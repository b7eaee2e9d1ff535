#pragma once
// inject_input and get_virtual_desktop_metrics.
#include <cstdint>

#include "capture/display_service.h"
#include "input/input_target.h"
#include "input/input_thread.h"
#include "input/remote_event.h"
#include "commands/command_table.h"

namespace palomir::commands {

// The `event` argument: the complaint names the member, and the text names
// the command and the argument as well.
template <>
struct ArgDecoder<input::RemoteInputEvent> {
  static constexpr bool kFullError = true;
  static Result<input::RemoteInputEvent> decode(const Json& v, const DecodeContext& ctx);
};

// inject_input decodes and checks the event here, on the caller's thread,
// and hands it to `thread`, answering at once; failures of the posting
// itself reach `thread`'s failure handler. Clearing `target` (stop_stream)
// cancels what the thread still has to post.
void register_input_commands(CommandTable& table, input::InputTarget& target, input::InputThread& thread,
                             capture::DisplayService& displays);

}  // namespace palomir::commands
