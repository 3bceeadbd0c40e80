#pragma once
// The command body of every `kivo` process: parse, discover the private
// directories where the command needs them, run the command's handler, and
// turn its failure into the printed error report and exit status 1.

#include "main/cli.hpp"

namespace kivo {

// Runs one parsed command. Throws kivo::Error (or another std::exception) on
// failure; its own output is already written.
void run_command(const Commands& commands);

// The whole process after the entry point: umask 077, parse (which may end the
// process with status 0 or 2), dispatch. Returns the exit status, 0 or 1.
int run_main(int argc, char** argv);

}  // namespace kivo
