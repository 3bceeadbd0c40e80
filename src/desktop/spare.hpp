#pragma once
// Spare processes for the programs a user waits on. On a busy machine a new
// process gets a processor only at the scheduler's next tick (4 ms here),
// while a process that already exists and is woken runs at once; a paste that
// runs three programs one after another waits three ticks. A spare is the
// small program kivo-spare (src/spare), started ahead of need beside the
// daemon with posix_spawn: it sleeps on its socket until it is handed a
// program, and then execs it, so the program is our child as from
// posix_spawn. It holds only its socket and its standard streams, has every
// signal at its default, and ends when we do.
//
// Private to the process runner (desktop/process.cpp).

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::desktop::spare {

// Signals the program may ignore or handle that every child gets at their
// defaults, however it was started.
inline constexpr int kDefaultSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2};

struct Request {
    std::string_view path;  // what execve gets: no PATH search
    std::span<const std::string> argv;
    std::span<const std::string> env;
    // The child's standard input, output and error, then its working
    // directory (the spare's own is the one it was started in).
    int fds[4];
    bool new_process_group;
    // Killed when the thread that keeps the spares, and so this process, ends.
    // Such a run waits a moment for a spare when none is ready.
    bool end_with_us;
};

// Runs `request` in a spare and returns its pid, a child of this process.
// nullopt when no spare was ready (the first call starts making them), the
// spare went away before it took the request, or spares are off: the caller
// starts the program the usual way. Throws SpawnError when execve failed.
// Blocks until the program runs or failed to, like posix_spawn; the caller
// keeps `request` and its descriptors until then.
std::optional<pid_t> launch(const Request& request);

// The spares kept ready: children of this process that run no program yet.
std::vector<pid_t> kept_spares();

// The kivo-spare program to start; by default the one beside our own
// executable. Spares are off when it cannot be started, or when KIVO_SPARES
// is "0" in our environment. Call before the first launch.
void set_program(std::filesystem::path program);

}  // namespace kivo::desktop::spare
