#pragma once
// The process entry shared by the `kivo` launcher and the full program: umask
// 077, parse, then either run a command that needs nothing but the control
// socket (the socket commands, `build-info`) or hand the parsed command to
// `full`. Keeping these light commands free of the heavy modules is what
// keeps `kivo press` fast: key bindings run it on every key event.

#include "main/cli.hpp"

namespace kivo {

// Runs a command outside the light set; returns the exit status or throws.
using FullRunner = int (*)(const Commands& commands, int argc, char** argv);

// Returns the exit status: 0, or 1 after printing the error report. Help,
// version and refused command lines end the process inside the parser (0 or 2).
int run_entry(int argc, char** argv, FullRunner full);

// True for the commands run_entry carries out itself.
bool is_light_command(Command command);

}  // namespace kivo
