#include "daemon/engine/pipeline/correction_task.hpp"

#include <algorithm>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/timefmt.hpp"
#include "core/unicode.hpp"
#include "providers/correction_send.hpp"
#include "runtime/runtime.hpp"
#include "stt/stream.hpp"

namespace kivo::daemon::engine::pipeline {

namespace {

bool is_abort(const boost::system::system_error& e) { return e.code() == boost::asio::error::operation_aborted; }

}  // namespace

CorrectionTask start_correction(runtime::Executor ex, runtime::Awaitable<providers::CorrectionAttempt> send) {
    CorrectionTask out;
    out.started = runtime::Clock::now();
    out.task = runtime::spawn(std::move(ex), std::move(send));
    out.guard = runtime::TaskGuard(out.task);
    return out;
}

runtime::Awaitable<CorrectionWait> wait_for_correction(CorrectionTask correction, runtime::Duration wait) {
    CorrectionWait out;
    if (!co_await correction.task.wait_for(wait)) {
        out.running.emplace(std::move(correction));
        co_return out;
    }
    // Ended: an attempt, or a task that failed (the send never throws on its
    // own, so this is a crash or an abort from elsewhere).
    if (!correction.task.error()) out.attempt.emplace(co_await correction.task.join());
    co_return out;
}

CorrectionVerdict correction_verdict(const CorrectionWait& wait, std::string_view transcript) {
    CorrectionVerdict out;
    if (wait.running) {
        out.error = "Correction timed out";
        out.timed_out = true;
        return out;
    }
    if (!wait.attempt) {
        out.error = "Correction task stopped";
        return out;
    }
    const auto& attempt = *wait.attempt;
    out.response = attempt.response;
    if (!attempt.ok()) {
        out.error = attempt.error.value_or("Cerebras correction request failed");
        out.timed_out = attempt.timed_out;
    } else {
        // A model steered by text on the screen must not smuggle terminal
        // commands into the paste.
        auto text = unicode::without_controls(*attempt.text);
        out.reply_chars = unicode::scalar_count(text);
        if (unicode::is_blank(text)) {
            out.error = "Correction returned empty text";
        } else if (out.reply_chars > 2 * unicode::scalar_count(transcript) + kCorrectionSlackChars) {
            out.error = kCorrectionTooLong;
            out.too_long = true;
        } else {
            out.corrected = std::move(text);
        }
    }
    return out;
}

store::CorrectionLateTelemetry late_telemetry(std::string session_id, std::chrono::milliseconds ui_timeout,
                                              runtime::Duration completed, const providers::CorrectionAttempt& attempt,
                                              std::string timestamp) {
    store::CorrectionLateTelemetry line;
    line.session_id = std::move(session_id);
    line.timestamp = std::move(timestamp);
    line.ui_timeout_ms = static_cast<std::uint64_t>(ui_timeout.count());
    line.completed_ms = stt::whole_ms(completed);
    line.late_by_ms = line.completed_ms > line.ui_timeout_ms ? line.completed_ms - line.ui_timeout_ms : 0;
    line.outcome = attempt.outcome.value_or("success");
    line.http_status = attempt.http_status;
    return line;
}

runtime::Awaitable<std::optional<store::CorrectionLateTelemetry>> finish_late_correction(LateCorrection late) {
    // History off: nothing may be kept about this dictation; the request is
    // aborted as `late` goes.
    if (!late.history_enabled) co_return std::nullopt;

    auto& task = late.correction.task;
    std::optional<providers::CorrectionAttempt> attempt;
    try {
        // Built outside the co_await: g++ 12 would destroy the guard twice.
        runtime::TaskGuard guard = std::move(late.correction.guard);
        auto race = runtime::until_cancelled(std::move(guard), late.cancel, task);
        attempt = co_await std::move(race);
    } catch (...) {
        // The request's own failure comes back through join; anything else is
        // this task being cancelled, and goes on up.
        if (!task.finished() || !task.error()) throw;
        co_return std::nullopt;
    }
    if (!attempt) co_return std::nullopt;  // cancelled: the guard aborted the request

    auto line = late_telemetry(late.session_id, late.ui_timeout, runtime::Clock::now() - late.correction.started,
                               *attempt, now_rfc3339());
    std::optional<std::string> failure;
    try {
        auto append = [paths = late.paths, line] { store::append_correction_late_telemetry(paths, line); };
        co_await runtime::spawn_blocking(std::move(append));
    } catch (const Error& e) {
        failure = e.message();
    } catch (const boost::system::system_error& e) {
        if (is_abort(e)) throw;
        failure = e.what();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        log::warn(kLogTarget, "correction_late_telemetry_write_failed",
                  {{"session_id", late.session_id}, {"error", *failure}});
        co_return std::nullopt;
    }
    if (line.http_status)
        log::info(kLogTarget, "correction_late_completion",
                  {{"session_id", line.session_id},
                   {"completed_ms", line.completed_ms},
                   {"late_by_ms", line.late_by_ms},
                   {"outcome", line.outcome},
                   {"http_status", *line.http_status}});
    else
        log::info(kLogTarget, "correction_late_completion",
                  {{"session_id", line.session_id},
                   {"completed_ms", line.completed_ms},
                   {"late_by_ms", line.late_by_ms},
                   {"outcome", line.outcome}});
    co_return line;
}

runtime::Awaitable<CorrectionOutcome> correct_transcript(CorrectionStep step, Json& context) {
    using Kind = CorrectionOutcome::Kind;
    const auto started = runtime::Clock::now();
    CorrectionOutcome out;
    out.text = step.text;
    auto finish = [&](Kind kind, std::string error = {}, bool timed_out = false) {
        out.kind = kind;
        out.error = std::move(error);
        out.timed_out = timed_out;
        out.correction_ms = stt::whole_ms(runtime::Clock::now() - started);
        if (kind == Kind::Stopped) out.error = "Service stopped";
    };

    if (!step.hints.empty()) {
        Json hints = Json::array();
        for (const auto& hint : step.hints) hints.push_back(Json(hint.to_json()));
        if (!context.is_object()) context = Json::object();
        context["asr_confidence_hints"] = std::move(hints);
    }

    std::optional<providers::PreparedCorrection> prepared;
    try {
        prepared = providers::prepare_correction(step.keys, step.settings, step.text, context);
    } catch (const Error& e) {
        finish(Kind::Fallback, e.message());
        co_return out;
    }
    if (!prepared) {
        finish(Kind::Uncorrected);
        co_return out;
    }

    Envelope request = envelope::CorrectionExchange{step.session_id, prepared->body, std::nullopt};
    if (!co_await step.events.send(std::move(request))) {
        finish(Kind::Stopped);
        co_return out;
    }

    const std::chrono::milliseconds ui_timeout = prepared->timeout;
    auto ex = co_await runtime::asio::this_coro::executor;
    auto correction = start_correction(ex, providers::send_correction_with_timeout(step.client, std::move(*prepared)));
    auto wait = co_await wait_for_correction(std::move(correction), ui_timeout);
    auto verdict = correction_verdict(wait, step.text);
    if (verdict.too_long)
        log::warn(kLogTarget, "correction_too_long",
                  {{"session_id", step.session_id},
                   {"transcript_chars", unicode::scalar_count(step.text)},
                   {"correction_chars", verdict.reply_chars}});

    if (verdict.response) {
        Envelope reply = envelope::CorrectionExchange{step.session_id, std::nullopt, std::move(verdict.response)};
        if (!co_await step.events.send(std::move(reply))) {
            finish(Kind::Stopped);
            co_return out;
        }
    }
    if (wait.running) {
        out.late.emplace(LateCorrection{.session_id = step.session_id,
                                        .correction = std::move(*wait.running),
                                        .ui_timeout = ui_timeout,
                                        .cancel = std::move(step.cancel),
                                        .paths = step.paths,
                                        .history_enabled = step.settings.history_enabled});
    }
    if (verdict.corrected) {
        out.text = std::move(*verdict.corrected);
        finish(Kind::Corrected);
    } else {
        finish(Kind::Fallback, std::move(verdict.error), verdict.timed_out);
    }
    co_return out;
}

}  // namespace kivo::daemon::engine::pipeline
