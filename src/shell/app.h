#pragma once

namespace palomir::shell {
// Starts the agent and runs its event loop until the application quits.
// Qt's application object needs the command line, so it is passed through.
int run(int argc, char** argv);
}  // namespace palomir::shell
