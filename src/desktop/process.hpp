#pragma once
// Child processes of the program: started directly (never through a shell)
// from an argument vector, with null or piped standard streams.
//
// This header stays free of Asio so that anything may include it. The
// awaitable runner and the streaming child live in desktop/async_process.hpp;
// `run_blocking` below is the same runner for code that has no runtime.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace kivo::desktop {

// A program that could not be started. The message is the operating system's
// text; callers wrap it in their own sentence ("Could not launch ...").
class SpawnError : public Error {
public:
    SpawnError(std::string message, int errnum) : Error(std::move(message)), errnum_(errnum) {}
    int errnum() const noexcept { return errnum_; }

private:
    int errnum_;
};

// Variables set (value) or removed (nullopt) for the child only.
using EnvOverrides = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct ExitStatus {
    int code = -1;   // exit code when the child exited normally
    int signal = 0;  // terminating signal, 0 when it exited normally

    bool success() const { return signal == 0 && code == 0; }
    // "exit status: 1" or "signal: 9 (SIGKILL)".
    std::string text() const;
};

// A started child process. It starts with exactly its three standard streams,
// whatever else this process holds open (connections, pipes, files): a
// descriptor that a library forgot to mark close-on-exec is never inherited.
// Dropping a Child neither kills nor reaps it; call
// wait(), or reap_in_background() for a child nobody waits for.
class Child {
public:
    enum class Stream { Null, Pipe };
    struct Options {
        Stream stdin_mode = Stream::Null;
        Stream stdout_mode = Stream::Null;
        Stream stderr_mode = Stream::Null;
        EnvOverrides env;
        // A group of its own keeps terminal signals meant for us away from it,
        // and lets a time-out kill its descendants too.
        bool new_process_group = true;
        // Standard input read from this descriptor (a file the caller holds
        // open until spawn returns) rather than as stdin_mode says: input
        // that is whole before the program starts.
        int stdin_file = -1;
        // Bytes the standard output's pipe holds, for a child that may write
        // megabytes: each time a full pipe blocks it, both sides wait for the
        // scheduler, and on a busy machine that is a tick per 64 KiB.
        // 0: the system's default; more than the system allows: the most it allows.
        std::size_t stdout_pipe_size = 0;
    };

    // Searches PATH for argv[0] when it has no slash. Throws SpawnError.
    static Child spawn(const std::vector<std::string>& argv, const Options& options);

    Child(Child&&) noexcept = default;
    Child& operator=(Child&&) noexcept = default;

    pid_t pid() const { return pid_; }
    UniqueFd& stdin_fd() { return stdin_; }
    UniqueFd& stdout_fd() { return stdout_; }
    UniqueFd& stderr_fd() { return stderr_; }

    // The exit status once the child has ended, without blocking. The status
    // is kept, so asking again after the end gives the same answer. Throws
    // kivo::Error when the question itself fails.
    std::optional<ExitStatus> try_wait();
    ExitStatus wait();
    // Waits for the child on a detached thread so it leaves no zombie.
    void reap_in_background();

private:
    Child() = default;
    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
    UniqueFd stdin_, stdout_, stderr_;
};

// An anonymous file holding `bytes`, to be read from its start: a child's
// standard input (Options::stdin_file) that is whole before the child starts,
// so that it never reads a part of it, whatever becomes of us meanwhile.
// Throws kivo::Error with the system's text.
UniqueFd input_file(std::string_view bytes);

// Ends every child started through Child (and so through run and Process)
// that has not been reaped yet, left-running ones included: SIGKILL to its
// process group. For the daemon's stop, so that no helper outlives the
// service. Returns how many there were; their owners and the background
// reapers reap them.
std::size_t end_all_children();
// How many children have not been reaped yet.
std::size_t running_children();

// The processes of our own control group (cgroup v2) that belong to process
// group `group`: what a program started as the leader of that group (its
// pid) left running once it exited, such as wl-copy's server and the helper
// it may be running for a paste request (Linux lists a control group's
// processes as they joined it, so the server comes first). Empty when the leader itself still runs (it has not forked away
// yet) or nothing is left. Reads only our own files and the control group's
// list, and asks each listed process's group of the kernel: its cost grows
// with the processes of our own unit, not with those of the machine. Throws
// kivo::Error when there is no control group to read. Blocking.
std::vector<pid_t> left_in_group(pid_t group);
// Whether process `pid` exists and is not a zombie (which has left its
// control group already).
bool process_running(pid_t pid);
// The cgroup.procs file of our own control group; nullopt without cgroup v2.
std::optional<std::filesystem::path> own_cgroup_procs();

// Children start with `soft` as their soft descriptor limit (RLIMIT_NOFILE),
// whatever this process's own is by then: for a process that raises its own
// (the daemon) and must not hand that on, since a program may break above
// the limit it was started with (select() past 1,024). posix_spawn cannot set
// a limit, so while ours differs each child is started through `starter`, the
// small kivo-exec program, which sets it and then becomes the child's program
// (same process). By default the starter is the one beside our own
// executable. False, and nothing changes, when it cannot be run. nullopt:
// children inherit our limit again.
bool set_child_descriptor_limit(std::optional<rlim_t> soft, std::filesystem::path starter = {});

struct RunOptions {
    std::optional<std::string> stdin_data;  // nullopt: the null device
    // nullopt: wait as long as the child runs.
    std::optional<std::chrono::milliseconds> timeout = std::chrono::milliseconds(2000);
    // Per stream; later bytes are read and dropped. nullopt: keep everything.
    std::optional<std::size_t> output_cap = std::size_t{1} << 20;
    // Standard output past the cap ends the run at once: the child's process
    // group is killed instead of read to its end. For callers that refuse an
    // over-long answer anyway (a hostile program could write for as long as
    // the time limit allows).
    bool kill_over_cap = false;
    bool capture_stdout = true;  // false: the null device
    bool capture_stderr = true;  // false: the null device
    EnvOverrides env;
    enum class OnTimeout {
        Kill,  // kill the child's process group and reap it
        Leave  // let it finish on its own; it is reaped in the background
    };
    OnTimeout on_timeout = OnTimeout::Kill;
};

struct RunResult {
    bool timed_out = false;
    ExitStatus status;  // meaningful unless timed_out
    std::string out;
    std::string err;
    bool out_truncated = false;
    bool err_truncated = false;

    bool success() const { return !timed_out && status.success(); }
};

// Runs argv until it exits (or the time limit) and collects its output; the
// output its descendants still write after it exited is not waited for.
// Blocks the calling thread: coroutines use desktop::run instead. Throws
// SpawnError when the program cannot be started.
RunResult run_blocking(const std::vector<std::string>& argv, const RunOptions& options = {});

// The first PATH entry holding an executable regular file `name` (links
// followed); an empty entry is the current directory. `path_value` is the
// value of PATH, nullopt when it is unset.
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  const std::optional<std::string>& path_value);

}  // namespace kivo::desktop
