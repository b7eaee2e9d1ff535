#pragma once
#include <functional>

namespace palomir::shell {

class CommandTable;
class PageEvents;

// Commands that only a development build adds (the channel benchmark).
using ExtraCommands = std::function<void(CommandTable&, PageEvents&)>;

// Starts the agent and runs its event loop until the application quits.
// Qt's application object needs the command line, so it is passed through.
int run(int argc, char** argv, const ExtraCommands& extra_commands = {});

}  // namespace palomir::shell
