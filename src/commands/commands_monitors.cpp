#include "commands/commands_monitors.h"

#include "capture/monitors.h"

namespace palomir::commands {

void register_monitor_commands(CommandTable& table, capture::DisplayService& displays) {
  table.add<>("get_monitors", {}, [&displays]() -> Result<Json> {
    auto monitors = capture::list_monitors(displays);
    if (!monitors) return fail(monitors.error());
    return capture::to_json(*monitors);
  });
}

}  // namespace palomir::commands
