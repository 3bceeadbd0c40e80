#pragma once
// The dictation's language-model correction as the pipeline runs it: the
// request goes out in a task of its own, the dictation waits for it only as
// long as the user should wait (llm_timeout_ms), and a request that outlives
// that wait is handed to the late-correction task, which measures how late it
// was and appends one line to correction-late-telemetry.jsonl. A late answer
// is never applied to the text.
//
//   auto wait = co_await wait_for_correction(
//       start_correction(ex, providers::send_correction_with_timeout(client, prepared)), prepared.timeout);
//   if (wait.running) scope.spawn(finish_late_correction({...std::move(*wait.running)...}));
//   auto verdict = correction_verdict(wait);

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "config/paths.hpp"
#include "daemon/lease.hpp"
#include "providers/correction.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "store/late_telemetry.hpp"

namespace kivo::daemon::engine::pipeline {

inline constexpr const char* kLogTarget = "kivo::daemon::engine::pipeline";

// A running correction request. Dropping it aborts the request.
struct CorrectionTask {
    runtime::Task<providers::CorrectionAttempt> task;
    runtime::TaskGuard guard;
    runtime::TimePoint started;
};

// Spawns `send` (the exchange of the prepared request) as the correction task.
CorrectionTask start_correction(runtime::Executor ex, runtime::Awaitable<providers::CorrectionAttempt> send);

struct CorrectionWait {
    // The attempt, when the task ended in time with one.
    std::optional<providers::CorrectionAttempt> attempt;
    // The task, still running, when the wait ran out first.
    std::optional<CorrectionTask> running;
    // Neither: the task ended without an attempt (it failed or was aborted).
};

// Waits for the correction task at most `wait`. Only the caller's own
// cancellation throws (and then aborts the request).
runtime::Awaitable<CorrectionWait> wait_for_correction(CorrectionTask correction, runtime::Duration wait);

// How the dictation goes on: with the corrected text, or with the raw
// transcript and `error` (a fallback; `timed_out` when the wait ran out or
// the request itself did). `response` is the reply document to record.
struct CorrectionVerdict {
    std::optional<std::string> corrected;
    std::string error;
    bool timed_out = false;
    std::optional<Json> response;
};

// "Correction timed out" when the wait ran out, "Correction task stopped"
// when the task ended without an attempt (the dictation still goes on, with
// its raw transcript), the attempt's own error, "Correction returned empty
// text" for blank text.
CorrectionVerdict correction_verdict(const CorrectionWait& wait);

// What the late-correction task takes over from the pipeline.
struct LateCorrection {
    std::string session_id;
    CorrectionTask correction;
    std::chrono::milliseconds ui_timeout{0};  // the wait that ran out
    // The pipeline's cancel signal: a value, or its sender going away (a newer
    // pipeline, a cancel, shutdown), abandons the request unrecorded.
    runtime::Receiver<std::monostate> cancel;
    config::Paths paths;
    bool history_enabled = true;
};

// The telemetry line of an attempt that completed `completed` after its
// request started. Pure.
store::CorrectionLateTelemetry late_telemetry(std::string session_id, std::chrono::milliseconds ui_timeout,
                                              runtime::Duration completed, const providers::CorrectionAttempt& attempt,
                                              std::string timestamp);

// The late-correction task's body, spawned by the pipeline once its wait has
// run out; the spawner's scope owns it. With history off it aborts the
// request at once. Otherwise it waits for the request's end (bounded by the
// request's own time-out) or the cancel signal, whichever comes first, and
// appends the line on the blocking pool, logging correction_late_completion
// or correction_late_telemetry_write_failed. Returns the line written.
runtime::Awaitable<std::optional<store::CorrectionLateTelemetry>> finish_late_correction(LateCorrection late);

}  // namespace kivo::daemon::engine::pipeline
