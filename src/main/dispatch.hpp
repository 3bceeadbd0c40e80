#pragma once
// Dispatch of the commands that need the program's heavy modules: the daemon,
// the tray, the page commands, the offline commands and the tool adapters.

#include "main/cli.hpp"

namespace kivo {

// Runs one parsed command in this process and returns its exit status. Throws
// kivo::Error (or another std::exception) on failure; its own output is
// already written. The light commands are run by run_entry instead.
int run_command(const Commands& commands);

}  // namespace kivo
