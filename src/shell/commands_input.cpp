#include "shell/commands_input.h"

#include "input/desktop_metrics.h"
#include "input/injector.h"

namespace palomir::shell {

Result<input::RemoteInputEvent> ArgDecoder<input::RemoteInputEvent>::decode(const Json& v,
                                                                            const DecodeContext& ctx) {
  auto event = input::decode_event(v);
  if (!event) return fail(argument_error(ctx.command, ctx.key, event.error()));
  return event;
}

void register_input_commands(CommandTable& table, input::InputTarget& target, input::InputSystem& system,
                             capture::DisplayService& displays, int64_t own_pid) {
  table.add<input::RemoteInputEvent>(
      "inject_input", {"event"},
      [&target, &system, &displays, own_pid](input::RemoteInputEvent event) -> Result<Json> {
        // Copy under the lock; posting runs outside it.
        const std::optional<input::ScreenRect> rect = target.get();
        input::Injector injector(system, displays, own_pid);
        if (auto done = injector.inject(event, rect); !done) return fail(done.error());
        return nullptr;
      });
  table.add<>("get_virtual_desktop_metrics", {}, [&displays]() -> Result<Json> {
    return input::to_json(input::virtual_desktop_metrics(displays));
  });
}

}  // namespace palomir::shell
