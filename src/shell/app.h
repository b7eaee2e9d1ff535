#pragma once
#include <functional>

namespace palomir::commands {
class CommandTable;
}  // namespace palomir::commands

namespace palomir::shell {

class PageEvents;

// Commands that only a development build adds (the channel benchmark).
using ExtraCommands = std::function<void(commands::CommandTable&, PageEvents&)>;

// Starts the agent and runs its event loop until the application quits.
// Qt's application object needs the command line, so it is passed through.
int run(int argc, char** argv, const ExtraCommands& extra_commands = {});

}  // namespace palomir::shell
