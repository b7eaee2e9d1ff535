#pragma once
#include "capture/display_service.h"
#include "commands/command_table.h"

namespace palomir::commands {
void register_monitor_commands(CommandTable& table, capture::DisplayService& displays);
}
