#pragma once
// Spare processes for the programs a user waits on. On a busy machine a new
// process gets a processor only at the scheduler's next tick (4 ms here),
// while a process that already exists and is woken runs at once; a paste that
// runs three programs one after another waits three ticks. A spare is made
// ahead of need, sleeps until it is handed a program, and then execs it.
//
// A spare shares the program's memory and, until it first runs, its
// descriptor table (as the child of posix_spawn does), so making one copies
// nothing and it holds no copy of a pipe that another child's reader waits
// to see closed. On its first run it takes a private table with only its
// socket and the standard streams, sets every handled signal to its default,
// and waits. Its umask is the one at its making: the program sets its own
// once, at start. Until it execs it runs only system calls (desktop/spare_entry.cpp).
//
// Private to the process runner (desktop/process.cpp).

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <vector>

namespace kivo::desktop::spare {

// Signals the program may ignore or handle that every child gets at their
// defaults, however it was started.
inline constexpr int kDefaultSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2};

struct Request {
    const char* path;  // what execve gets: no PATH search
    char* const* argv;
    char* const* envp;
    // The child's standard input, output and error, then its working
    // directory (the spare's own is the one it was made in).
    int fds[4];
    bool new_process_group;
};

// Runs `request` in a spare and returns its pid, a child of this process.
// nullopt when no spare was ready (the first call makes them) or the spare
// went away before it took the request: the caller starts the program the
// usual way. Throws SpawnError when execve failed. Blocks until the program
// runs or failed to, like posix_spawn; the caller keeps `request` and its
// descriptors until then.
std::optional<pid_t> launch(const Request& request);

// The spares kept ready: children of this process that run no program yet.
std::vector<pid_t> kept_spares();

namespace detail {
// What a spare runs: the clone entry point. `socket` is its end of the
// socket pair.
int spare_main(void* socket);
// The raw clone system call, the child starting on `stack_top` in fn(arg);
// the child's pid, or minus the error.
extern "C" long kivo_spare_clone(unsigned long flags, void* stack_top, void* tls, int (*fn)(void*), void* arg);
}  // namespace detail

}  // namespace kivo::desktop::spare
