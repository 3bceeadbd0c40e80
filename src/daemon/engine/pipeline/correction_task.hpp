#pragma once
// The dictation's language-model correction as the pipeline runs it: the
// request goes out in a task of its own, the dictation waits for it only as
// long as the user should wait (llm_timeout_ms), and a request that outlives
// that wait is handed to the late-correction task, which measures how late it
// was and appends one line to correction-late-telemetry.jsonl. A late answer
// is never applied to the text.
//
// The pipeline runs it all through correct_transcript and spawns the late
// task it may hand back:
//
//   auto outcome = co_await correct_transcript(std::move(step), private_context);
//   if (outcome.late) scope.spawn(finish_late_correction(std::move(*outcome.late)));

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "confidence/assessment.hpp"
#include "config/paths.hpp"
#include "credentials/keys.hpp"
#include "daemon/engine/envelope.hpp"
#include "provider_http/client.hpp"
#include "providers/correction.hpp"
#include "runtime/channel.hpp"
#include "runtime/guard.hpp"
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
    bool too_long = false;
    std::size_t reply_chars = 0;  // the reply's length, when it was read
    std::optional<Json> response;
};

// The most a correction may add: a reply longer than twice the transcript
// plus this many characters is no correction of it (a model that answers a
// question on the screen, or runs away).
inline constexpr std::size_t kCorrectionSlackChars = 200;
inline constexpr const char* kCorrectionTooLong = "Correction returned far more text than was dictated";

// "Correction timed out" when the wait ran out, "Correction task stopped"
// when the task ended without an attempt (the dictation still goes on, with
// its raw transcript), the attempt's own error, "Correction returned empty
// text" for blank text, kCorrectionTooLong (and `too_long`) for a text longer
// than 2 × `transcript` + kCorrectionSlackChars characters. The corrected
// text carries no control characters but line feed and tab.
CorrectionVerdict correction_verdict(const CorrectionWait& wait, std::string_view transcript);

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

// What the pipeline's correction step needs, all owned.
struct CorrectionStep {
    EngineSender events;  // the engine channel
    std::string session_id;
    credentials::Keys keys;
    config::Settings settings;  // the session's private settings
    std::string text;           // the final transcript, not blank
    std::vector<confidence::WordHint> hints;
    provider_http::Client client;
    runtime::Receiver<std::monostate> cancel;  // the pipeline's cancel signal
    config::Paths paths;
};

struct CorrectionOutcome {
    enum class Kind {
        Corrected,    // `text` is the corrected text
        Fallback,     // the dictation goes on with its raw transcript: `error`, `timed_out`
        Uncorrected,  // nothing to correct (a blank text): the transcript as it is, no error
        Stopped,      // the engine channel closed: "Service stopped"
    };
    Kind kind = Kind::Uncorrected;
    std::string text;
    std::string error;
    bool timed_out = false;
    std::uint64_t correction_ms = 0;  // since the step started
    // A request that outlived the wait, for the late-correction task; the
    // caller spawns finish_late_correction with it.
    std::optional<LateCorrection> late;
};

// The pipeline's correction of a transcript: stores non-empty hints as
// "asr_confidence_hints" in `context` (the pipeline's private copy, which it
// keeps while awaiting this), prepares the request (an error there is a
// fallback with its message), sends CorrectionExchange with the request,
// runs the correction task and waits for it up to llm_timeout_ms, sends
// CorrectionExchange with the reply document when there is one, and says how
// the dictation goes on.
runtime::Awaitable<CorrectionOutcome> correct_transcript(CorrectionStep step, Json& context);

}  // namespace kivo::daemon::engine::pipeline
