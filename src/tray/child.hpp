#pragma once
// The tray's child commands: this same executable run directly (never through
// a shell), each argument passed as one argv entry exactly as given.

#include <optional>
#include <string>
#include <vector>

namespace kivo::tray {

// Runs `executable args…` with standard input, output and error on the null
// device and waits for it to exit. Whether it started or succeeded is not
// reported: the child shows its own failures.
void run_quietly(const std::string& executable, const std::vector<std::string>& args);

// Starts the same command and returns at once; the child is reaped in the
// background when it ends.
void start_quietly(std::string executable, std::vector<std::string> args);

// Runs `executable args…` with standard input and error on the null device and
// returns everything it wrote on standard output, or nullopt when it could not
// start or did not exit with status 0. No time or size limit of its own.
std::optional<std::string> run_capturing(const std::string& executable, const std::vector<std::string>& args);

}  // namespace kivo::tray
