#include "commands/commands_input.h"

#include "input/desktop_metrics.h"

namespace palomir::commands {

Result<input::RemoteInputEvent> ArgDecoder<input::RemoteInputEvent>::decode(const Json& v,
                                                                            const DecodeContext& ctx) {
  auto event = input::decode_event(v);
  if (!event) return fail(argument_error(ctx.command, ctx.key, event.error()));
  return event;
}

void register_input_commands(CommandTable& table, input::InputTarget& target, input::InputThread& thread,
                             capture::DisplayService& displays) {
  // The session's input ends with the session: nothing queued outlives it.
  target.on_cleared([&thread] { thread.cancel(); });
  table.add<input::RemoteInputEvent>("inject_input", {"event"},
                                     [&target, &thread](input::RemoteInputEvent event) -> Result<Json> {
                                       // Copied now: the rectangle of the moment the event
                                       // arrived. Nothing goes to a shared monitor that is gone.
                                       auto rect = target.for_input();
                                       if (!rect) return fail(rect.error());
                                       if (auto queued = thread.post(std::move(event), *rect); !queued) {
                                         return fail(queued.error());
                                       }
                                       return nullptr;
                                     });
  table.add<>("get_virtual_desktop_metrics", {}, [&displays]() -> Result<Json> {
    return input::to_json(input::virtual_desktop_metrics(displays));
  });
}

}  // namespace palomir::commands
