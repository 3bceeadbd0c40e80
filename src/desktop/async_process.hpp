#pragma once
// The awaitable process runner: every outside program the daemon starts
// (hyprctl, wl-copy, wl-paste, pw-record, ...) goes through `run` or, for a
// child that streams or takes its input piece by piece, through `Process`.
//
// Waiting never blocks a runtime thread: the child's pipes and its pidfd are
// watched by the runtime. A child still running when nobody needs it any more
// (time-out, a dropped Process, an aborted task) is either killed with its
// process group or left to finish, as the caller chose; either way it is
// reaped in the background and leaves no zombie.
//
// The runtime ignores SIGPIPE process-wide, so writing to a child that has
// gone away fails with EPIPE instead of ending the program.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/process.hpp"
#include "runtime/runtime.hpp"

namespace kivo::desktop {

// Runs argv until it exits or its time limit passes and collects its output.
// Throws SpawnError when the program cannot be started. When the awaiting
// task is aborted, the child is treated as at a time-out (killed or left).
runtime::Awaitable<RunResult> run(std::vector<std::string> argv, RunOptions options = {});
// The same on the caller's own executor; run() wraps it in a task of its own.
// The time limit counts from `asked` (by default: now).
runtime::Awaitable<RunResult> run_here(std::vector<std::string> argv, RunOptions options,
                                       std::optional<runtime::TimePoint> asked = std::nullopt);

// A running child whose streams the caller drives. Each stream is used by one
// coroutine at a time; signal() and pid() may be called from anywhere. A
// Process must outlive every operation started on it.
class Process {
public:
    using Stream = Child::Stream;
    enum class Output { Stdout, Stderr };

    struct Options {
        Stream stdin_mode = Stream::Null;
        Stream stdout_mode = Stream::Null;
        Stream stderr_mode = Stream::Null;
        EnvOverrides env;
        // Dropped while still running: killed with its process group rather
        // than left to finish on its own.
        bool kill_on_drop = false;
        std::size_t stdout_pipe_size = 0;  // as Child::Options::stdout_pipe_size
        int stdin_file = -1;               // as Child::Options::stdin_file
    };

    // Searches PATH for argv[0] when it has no slash. The child gets a process
    // group of its own. Throws SpawnError.
    static Process spawn(runtime::Executor executor, const std::vector<std::string>& argv, Options options);

    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;
    ~Process();

    pid_t pid() const;

    // Whether the child's stream is a pipe this process can read.
    bool has_output(Output from) const;

    // Reads what the child wrote, at most buffer.size() bytes; 0 at the end of
    // the stream. Throws kivo::Error with the system's text on a read error.
    runtime::Awaitable<std::size_t> read_some(Output from, std::span<char> buffer);
    // Takes an output pipe away from the runtime, in blocking mode, for a
    // reader thread of the caller's own: the runtime no longer wakes when
    // the child writes to it. Empty when the stream is not a pipe (or was
    // taken already); has_output is false for it afterwards.
    UniqueFd take_output(Output from);

    // Writes all of `bytes` to the child's standard input. Returns false when
    // `deadline` came first (part of the bytes may have been taken). Throws
    // kivo::Error with the system's text when the write fails (EPIPE: the
    // child closed its input).
    runtime::Awaitable<bool> write_all(std::string_view bytes,
                                       std::optional<runtime::TimePoint> deadline = std::nullopt);
    // Closes the child's standard input: it reads end of file.
    void close_stdin();
    // Closes our end of an output pipe: the child's later writes to it fail
    // (EPIPE, or SIGPIPE unless it ignores that). Only the coroutine that
    // reads the stream may call it.
    void close_output(Output from);

    // The exit status, without waiting.
    std::optional<ExitStatus> try_wait();
    runtime::Awaitable<ExitStatus> wait();
    // nullopt when the child still runs at `deadline`.
    runtime::Awaitable<std::optional<ExitStatus>> wait_until(runtime::TimePoint deadline);

    // Sends `sig` to the child alone (nothing once it has been reaped).
    void signal(int sig) const;
    // SIGKILL to the child's whole process group (nothing once it has been reaped).
    void kill() const;
    // From now on a drop leaves the child to finish, whatever Options said.
    void leave_running_when_dropped();

    struct Impl;

private:
    friend runtime::Awaitable<RunResult> run_here(std::vector<std::string> argv, RunOptions options,
                                                  std::optional<runtime::TimePoint> asked);
    explicit Process(std::shared_ptr<Impl> impl);
    // Shared with the races of wait_until and write_all, which may outlive an
    // aborted caller by a moment.
    std::shared_ptr<Impl> impl_;
};

}  // namespace kivo::desktop
