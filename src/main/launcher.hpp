#pragma once
// The `kivo` launcher and the full program `kivo-full` beside it.
//
// Key bindings run `kivo press` and `kivo release` as new processes on every
// key event, so their start-up is on the user's critical path. Loading the
// shared libraries of the whole program (ICU, OpenSSL, SQLite, D-Bus, the
// audio codecs) costs several times what the socket round trip does, so the
// installed `kivo` is a small launcher: it parses the command line, runs the
// socket commands and `build-info` itself, and replaces itself (execv, same
// process, same arguments) with `kivo-full` for every other command.

#include <filesystem>
#include <optional>

namespace kivo {

inline constexpr const char* kLauncherName = "kivo";
inline constexpr const char* kFullProgramName = "kivo-full";

// The running executable, from /proc/self/exe.
std::optional<std::filesystem::path> own_executable();

// In the full program: the launcher beside it, when this executable is
// `kivo-full` and an executable `kivo` sits in the same directory.
std::optional<std::filesystem::path> sibling_launcher();

// In the launcher: replaces this process with `kivo-full` from the same
// directory, passing `argv` unchanged. Returns only by throwing kivo::Error.
[[noreturn]] void exec_full_program(char** argv);

}  // namespace kivo
