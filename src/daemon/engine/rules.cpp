/*
 * Works out the engine loop's decisions from values passed in; even the time is an argument, so no
 * clock is read here. LoopTimers holds the one piece of lasting state, the next due time of each
 * timer. A loop step asks due() what is ready, lets pick_branch() choose, and must then call
 * fired(), or the same timer stays due; next_deadline() bounds the sleep between steps. The
 * remaining functions map a snapshot of engine state to a step, a status text or a yes or no.
 */
#include "daemon/engine/rules.hpp"

#include <algorithm>

#include "store/session_record.hpp"

namespace kivo::daemon::engine {

using protocol::Action;
using protocol::Phase;

namespace {

// Indexed by Branch, so the order must match the enum. The kMessage slot is a filler that fired()
// never reads.
constexpr std::array<Duration, kBranches> kPeriods{Duration::zero(), kTickPeriod, kEditPollPeriod,
                                                   kComposerCheckPeriod};

}  // namespace

LoopTimers::LoopTimers(TimePoint start) { next_.fill(start); }

std::array<bool, kBranches> LoopTimers::due(TimePoint now, TimerBranches enabled) const {
    std::array<bool, kBranches> out{};
    // Starts past kMessage, which has no timer. Disabled branches are masked afterwards and keep
    // their old deadline, so one switched on again after a long pause is due at once.
    for (std::size_t b = kTick; b < kBranches; ++b) out[b] = now >= next_[b];
    if (!enabled.tick) out[kTick] = false;
    if (!enabled.edit_poll) out[kEditPoll] = false;
    if (!enabled.composer_check) out[kComposerCheck] = false;
    return out;
}

void LoopTimers::fired(Branch branch, TimePoint now) {
    if (branch == kMessage) return;
    // Counted from the actual run, not from the missed deadline: a tick due at 60 ms but run at
    // 500 ms is next due at 560 ms, not 120 ms.
    next_[branch] = now + kPeriods[branch];
}

std::optional<TimePoint> LoopTimers::next_deadline(TimerBranches enabled) const {
    std::optional<TimePoint> earliest;
    auto consider = [&](bool on, Branch branch) {
        // The result may already lie in the past, which means that timer is overdue and there is
        // nothing to wait for.
        if (on && (!earliest || next_[branch] < *earliest)) earliest = next_[branch];
    };
    consider(enabled.tick, kTick);
    consider(enabled.edit_poll, kEditPoll);
    consider(enabled.composer_check, kComposerCheck);
    return earliest;
}

std::optional<Branch> pick_branch(const std::array<bool, kBranches>& ready, std::size_t start) {
    for (std::size_t k = 0; k < kBranches; ++k) {
        // With branches 0 and 1 ready and start 2, the search visits 2, 3, then 0 and returns 0.
        // Moving start between calls keeps a busy branch from starving the others.
        auto b = (start + k) % kBranches;
        if (ready[b]) return static_cast<Branch>(b);
    }
    return std::nullopt;
}

bool recording_must_stop(const RecordingCheck& check) {
    // The session limit is in seconds: 90 becomes 90,000 ms. A limit of 0 is not the same as none;
    // it stops the recording at the first check.
    auto limit = check.session_max_recording_secs ? *check.session_max_recording_secs * 1000 : kLimitWithoutSessionMs;
    return check.elapsed_ms >= limit || check.capture_finished || (check.stream_present && check.stream_finished);
}

bool expires_with_deadline(Phase phase) {
    return phase == Phase::Flagged || phase == Phase::PastedWithoutCorrection || phase == Phase::NoPasteTarget;
}

DeadlineStep deadline_step(Phase shown) {
    if (expires_with_deadline(shown)) return DeadlineStep::Idle;
    if (shown == Phase::Error) return DeadlineStep::LeaveErrorControls;
    return DeadlineStep::Nothing;
}

PhaseKeys phase_keys(Phase phase, const store::SessionRecord* session, std::optional<std::string> message,
                     const std::optional<std::string>& storage_error, std::int64_t now_unix_ms) {
    PhaseKeys keys;
    // The overlay marks a paste that skipped correction because every word
    // was recognised with confidence.
    if (phase == Phase::Pasting && session && session->mode == protocol::SessionMode::Dictation &&
        session->settings.correction_enabled && session->correction_decision && session->correction_decision->skipped &&
        session->correction_decision->reason == "all_text_tokens_above_threshold")
        keys.confidence_paste_until_ms = now_unix_ms + 200;
    keys.keep_execution_feedback = phase == Phase::Executing || phase == Phase::ExecutionDone;
    keys.keep_level = phase == Phase::Recording || phase == Phase::Testing;
    // The standing storage error fills in only when the phase brings no message of its own.
    keys.message = message ? std::move(message) : storage_error;
    return keys;
}

std::string storage_warning(const std::optional<std::string>& standing, bool audio_kept,
                            const std::optional<std::string>& fault) {
    if (fault) {
        // The search phrase omits the first word, so it matches both the disk-space warning and
        // the sentence added here. Once a standing warning lacks it, a later save that kept its
        // audio cannot bring the promise back.
        const bool promise = audio_kept && (!standing || standing->find(kAudioRecoverable) != std::string::npos);
        return "Could not save history: " + *fault + (promise ? std::string(" ") + kAudioRecoverableSentence : "");
    }
    if (!audio_kept) return kStorageErrorNoAudio;
    // A fault named before still stands; its promise of audio is the one
    // the disk-space warning makes.
    if (standing && standing->starts_with("Could not save history: ")) {
        return standing->find(kAudioRecoverable) != std::string::npos ? kStorageError : kStorageErrorNoAudio;
    }
    // Returning the standing text unchanged also keeps an earlier no-audio warning in force.
    return standing.value_or(kStorageError);
}

GateStep gate_step(const GateView& view) {
    if (!view.waiter) return GateStep::Nothing;
    // Tested before the busy flags, so an abandoned waiter is dropped even during a recording. The
    // phase comes last because grant_restart_if_safe() reads it only when the earlier tests pass,
    // and otherwise leaves it at Idle.
    if (view.waiter_gone) return GateStep::DropWaiter;
    if (view.capturing || view.pipeline || view.continue_after) return GateStep::Wait;
    // A shown result (held, error and the rest) keeps the restart waiting
    // until the phase is back to idle.
    if (view.phase != Phase::Idle) return GateStep::Wait;
    return GateStep::CheckComposer;
}

bool composer_check_due(std::optional<TimePoint> checked_at, TimePoint now) {
    if (!checked_at) return true;
    return now - *checked_at >= std::chrono::seconds(1);
}

std::optional<std::string> action_refusal(Action action, bool restart_pending, bool headless) {
    if (restart_pending && protocol::is_session_starting(action)) return std::string(kUpdatingReply);
    if (headless && (action == Action::Paste || action == Action::Copy || action == Action::CopyLastTranscription ||
                     action == Action::CopyDictation))
        return std::string(kHeadlessOutputReply);
    return std::nullopt;
}

bool interrupts_edit_watch(Action action) {
    return action == Action::Recover || action == Action::Replay || action == Action::Paste;
}

bool accepts_pipeline_event(std::optional<std::string_view> current_id, bool pipeline_held, std::string_view id) {
    // Comparing ids drops a late result of an earlier session even while a newer session's
    // pipeline is held.
    return current_id && *current_id == id && pipeline_held;
}

bool accepts_stream_progress(bool cancel_raised, bool current, bool recording, bool pipeline) {
    return !cancel_raised && current && (recording || pipeline);
}

bool same_capture_target(const Json& recorded, const Json& probed) {
    auto address = [](const Json& context) -> const Json* {
        if (!context.is_object()) return nullptr;
        auto it = context.find("address");
        return it == context.end() ? nullptr : &*it;
    };
    auto a = address(recorded);
    auto b = address(probed);
    // A context that is not an object counts as having no address. An address on one side only is
    // a mismatch.
    if (!a || !b) return !a && !b;
    return *a == *b;
}

}  // namespace kivo::daemon::engine
