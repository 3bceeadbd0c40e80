#pragma once
// PipeWire's recorder as every capture runs it: raw 16 kHz mono s16 PCM on
// its standard output, interrupted with SIGINT so it flushes and closes that
// output.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/async_process.hpp"
#include "runtime/runtime.hpp"

namespace kivo::audio {

// pw-record's arguments; "auto" (exactly) or an empty name records the
// default source, anything else is passed as --target.
std::vector<std::string> recorder_command(std::string_view microphone);

// A started recorder, shared with the reader that drains it. Dropping the
// last handle kills it; Recorder::~Recorder kills it at once.
using RecorderProcess = std::shared_ptr<desktop::Process>;

// Starts pw-record on `executor`. Throws kivo::Error "Could not start PipeWire
// recorder" (cause: the system's reason) or "Recorder stdout unavailable".
RecorderProcess start_recorder(runtime::Executor executor, std::string_view microphone);

// Set by the reader once the recorder has delivered its first bytes.
using AudioSeen = std::shared_ptr<std::atomic<bool>>;

// Waits the 90 ms in which a recorder that cannot record exits, then checks.
// A recorder that has delivered no audio yet is watched a little longer, at
// most 3 s (pw-record takes 100 ms to 2 s to give up on a missing PipeWire,
// depending on the machine's load). Throws "PipeWire recorder exited; check the selected
// microphone", or the error of the check itself.
runtime::Awaitable<void> check_recorder_started(RecorderProcess recorder, AudioSeen audio);

// Whether the recorder has exited; a failing check counts as running.
bool recorder_exited(desktop::Process& recorder);

// SIGINT, up to 2 s for the exit, then SIGKILL and a short bounded reap.
// Failures of waiting and signalling are ignored.
runtime::Awaitable<void> stop_recorder(RecorderProcess recorder);

// Kills the recorder unless it has been reaped (a process handle that may
// still be shared with its reader).
void kill_recorder(const RecorderProcess& recorder);

}  // namespace kivo::audio
