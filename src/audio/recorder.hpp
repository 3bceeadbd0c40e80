#pragma once
// PipeWire's recorder as every capture runs it: raw 16 kHz mono s16 PCM on
// its standard output, interrupted with SIGINT so it flushes and closes that
// output.

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/recorder_command.hpp"
#include "core/error.hpp"
#include "desktop/async_process.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace kivo::audio {

// A started recorder, shared with the reader that drains it. Dropping the
// last handle kills it; Recorder::~Recorder kills it at once.
using RecorderProcess = std::shared_ptr<desktop::Process>;

// The argv that starts `command` (pw-record's own, as recorder_command gives
// it): behind `stdbuf -o0` when both stdbuf and the recorder are found on
// `path_value` (the value of PATH), so that the recorder's standard output is
// unbuffered; otherwise `command` itself.
std::vector<std::string> recorder_launch(std::vector<std::string> command,
                                         const std::optional<std::string>& path_value);

// Starts pw-record (through recorder_launch) on `executor`, its standard
// error a pipe for watch_recorder_errors. Throws kivo::Error "Could not start
// PipeWire recorder" (cause: the system's reason) or "Recorder stdout
// unavailable".
RecorderProcess start_recorder(runtime::Executor executor, std::string_view microphone);

// What a recorder said on its standard error. A recorder that refuses its
// options or its source says why there and nowhere else, so the start that
// fails carries it into the log. Bounded: the first and the last bytes of a
// long complaint are kept, the middle is dropped.
class RecorderErrors {
public:
    void append(std::string_view bytes);
    // The pipe has ended (or its reader stopped).
    void close();
    bool closed() const;
    // Everything kept, trimmed; "…" marks a dropped middle. Empty when the
    // recorder said nothing.
    std::string text() const;

private:
    mutable std::mutex mutex_;
    std::string head_, tail_;
    bool dropped_ = false;
    bool closed_ = false;
};

// The reader of a recorder's standard error, for the recorder's whole life (a
// full pipe would stall the recorder). Dropping it aborts the reader.
struct RecorderErrorWatch {
    std::shared_ptr<RecorderErrors> said = std::make_shared<RecorderErrors>();
    runtime::Task<void> reader;
};
RecorderErrorWatch watch_recorder_errors(runtime::Executor executor, RecorderProcess recorder);

// The error of a recorder that exited at its start: "PipeWire recorder
// exited; check the selected microphone", with what the recorder said (when
// it said anything) as its cause.
Error recorder_exited_error(const RecorderErrors* said);

// What the recorder said, when `failure` is a recorder's exit at its start
// (through any wraps); nullopt otherwise.
std::optional<std::string> recorder_complaint(std::exception_ptr failure);

// Set by the reader once the recorder has delivered its first bytes.
using AudioSeen = std::shared_ptr<std::atomic<bool>>;

// Waits the 90 ms in which a recorder that cannot record exits, then checks.
// A recorder that has delivered no audio yet is watched a little longer, at
// most 3 s (pw-record takes 100 ms to 2 s to give up on a missing PipeWire,
// depending on the machine's load). Throws recorder_exited_error (what the
// recorder said, read until its pipe ends or briefly), or the error of the
// check itself.
runtime::Awaitable<void> check_recorder_started(RecorderProcess recorder, AudioSeen audio,
                                                std::shared_ptr<RecorderErrors> said);

// Whether the recorder has exited; a failing check counts as running.
bool recorder_exited(desktop::Process& recorder);

// SIGINT, up to 2 s for the exit, then SIGKILL and a short bounded reap.
// Failures of waiting and signalling are ignored.
runtime::Awaitable<void> stop_recorder(RecorderProcess recorder);

// Kills the recorder unless it has been reaped (a process handle that may
// still be shared with its reader).
void kill_recorder(const RecorderProcess& recorder);

}  // namespace kivo::audio
