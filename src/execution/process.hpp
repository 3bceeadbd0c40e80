#pragma once
// The one way a voice action starts a program: the shell tool's bash, gio,
// hyprctl, extensions and their undo and open runs. Each run is the leader of
// a process group of its own, without the provider credentials in its
// environment, with its output capped; a time-out or a cancel kills the whole
// group. A program that fails, runs too long, is cancelled or writes too much
// is an ordinary outcome (a RunRecord); only a program that cannot be started
// or watched at all is an error.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "desktop/process.hpp"
#include "runtime/runtime.hpp"

namespace kivo::execution {

// Raised by the engine when the user cancels; runs only read it. Null counts
// as never raised.
using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

inline constexpr std::size_t kReportedOutputBytes = 65'536;
// One byte more than is reported: a stream that reaches it overflowed.
inline constexpr std::size_t kOutputReadLimit = kReportedOutputBytes + 1;
inline constexpr auto kCancelPollPeriod = std::chrono::milliseconds(25);
// How long each reader (and the input writer) may still take once the
// program has been reaped; a descendant holding the pipe open is not waited for.
inline constexpr auto kCollectWait = std::chrono::milliseconds(100);

enum class RunStatus { Completed, Failed, Cancelled, TimedOut, OutputLimit };

// "completed", "failed", "cancelled", "timed_out", "output_limit".
std::string_view status_word(RunStatus status);

struct RunRecord {
    std::optional<int> exit_code;  // none when the program ended by a signal
    bool ok = false;
    RunStatus status = RunStatus::Failed;
    std::string out;  // the first 65,536 bytes, invalid UTF-8 as U+FFFD
    std::string err;

    // {"exit_code", "ok", "status", "stderr", "stdout"}.
    Json to_json() const;
    bool operator==(const RunRecord&) const = default;
};

// What a run's observations make of it: `stopped` is the runner's own kill
// ("cancelled" or "timed_out"), `out` and `err` are the bytes read (at most the
// read limit each). A stream that reached the read limit makes "output_limit"
// whatever else happened.
RunRecord run_record(const desktop::ExitStatus& status, std::optional<RunStatus> stopped, std::string_view out,
                     std::string_view err);

// Removes the provider credential variables (the 22 names of SONIOX_API_KEY,
// CEREBRAS_API_KEY, ..., grok_key) from a child's environment; everything else
// is inherited.
void strip_provider_credentials(desktop::EnvOverrides& env);

// Runs `argv` (argv[0] searched on PATH when it has no slash) with `input` on
// its standard input (none: end of file at once) until it exits, `timeout`
// passes (measured from the start of the wait) or `cancel` is raised (looked
// at once at the start, then every 25 ms). A program that exited is never
// reported as timed out or cancelled. Programs the child leaves running in its
// group after it exited live on (what `gio launch` started). Throws
// kivo::Error: argv refused by validate_argv (nothing is started), "could not
// start execution tool", "execution tool status unavailable", "execution tool
// input failed" (unless cancelled or timed out), "execution output could not
// be read", "execution output reader failed". An aborted run kills the group.
runtime::Awaitable<RunRecord> run_process(std::vector<std::string> argv, std::optional<std::string> input,
                                          runtime::Duration timeout, CancelFlag cancel);

}  // namespace kivo::execution
