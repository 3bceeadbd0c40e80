// User actions: the gates, each action's step, the activation gestures, and
// cancellation.

#include <filesystem>
#include <system_error>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "daemon/dispatch.hpp"
#include "daemon/engine/execution/execution_rules.hpp"
#include "daemon/engine/engine.hpp"

namespace kivo::daemon::engine {

namespace {

constexpr const char* kCancelledBeforeExecution = "Cancelled before execution; no actions ran.";

// What the gesture rules weigh of the session besides the timing.
SessionView gesture_view(const SessionState& live) {
    // Without a recording, `capture_is_test` is false rather than unknown; without a session,
    // `session_mode` keeps its default.
    SessionView view{.capture_active = live.recording.has_value(),
                     .capture_is_test = live.recording && live.recording->test,
                     .pipeline_held = live.pipeline.valid()};
    if (live.session) view.session_mode = live.session->mode;
    return view;
}

// Unset, empty and whitespace-only text count alike as nothing to copy.
bool blank(const std::optional<std::string>& text) {
    return !text || text->find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}


}  // namespace

// Carries out one request, reporting refusal or failure by throwing Error. `received` is handed on
// to gesture(), so the timing rules weigh the moment passed in, not the moment the engine got
// round to the request. The switch has no default, which lets the compiler warn about an Action
// without a case.
runtime::Awaitable<void> Engine::action_at(const protocol::Request& request, runtime::TimePoint received) {
    using protocol::Action;
    const auto action = request.action;
    // The gate comes before the edit watch is stopped, so a refused action does not end an
    // observation in progress.
    if (auto refusal = action_refusal(action, restart_pending_, headless_)) throw Error(*refusal);
    if (interrupts_edit_watch(action)) co_await stop_edit_watch("interrupted_by_kivo");

    switch (action) {
        // Nothing to carry out for these; the last two are answered by the dispatcher without
        // asking the engine.
        case Action::Status:
        case Action::PrepareRestart:
        case Action::AbortRestart:
        case Action::LastTranscriptionAvailable:
        case Action::RecentDictations:
            co_return;
        case Action::ReloadConfig:
            co_await reload_config();
            co_return;
        case Action::ReloadKeys:
            co_await reload_keys();
            co_return;
        case Action::Toggle:
            co_await gesture(Gesture::Toggle, received);
            co_return;
        case Action::Press:
            co_await gesture(Gesture::Press, received);
            co_return;
        case Action::ExecutePress:
            co_await gesture(Gesture::ExecutePress, received);
            co_return;
        case Action::Release:
            co_await gesture(Gesture::Release, received);
            co_return;
        case Action::SuperRelease:
            co_await gesture(Gesture::SuperRelease, received);
            co_return;
        case Action::Start:
            co_await gesture(Gesture::Start, received);
            co_return;
        case Action::ExecuteStart:
            co_await gesture(Gesture::ExecuteStart, received);
            co_return;
        case Action::Stop:
            co_await gesture(Gesture::Stop, received);
            co_return;
        case Action::TestStart:
            co_await gesture(Gesture::TestStart, received);
            co_return;
        // Both names take one path, and the dispatcher has already raised the cancel flag for
        // either.
        case Action::Cancel:
        case Action::Recover:
            co_await cancel();
            co_return;
        case Action::Dismiss:
            co_await dismiss();
            co_return;
        case Action::DictionaryAccept:
            // For the dictionary actions `session_id` carries the dictionary entry's id; a missing
            // one arrives as an empty string.
            co_await decide_dictionary(request.session_id.value_or(""), "accept");
            co_return;
        case Action::DictionaryReject:
            co_await decide_dictionary(request.session_id.value_or(""), "reject");
            co_return;
        case Action::DictionaryDiscard:
            co_await decide_dictionary(request.session_id.value_or(""), "discard");
            co_return;
        // The first argument of stop() asks for a submit after the paste, the second for another
        // dictation to follow.
        case Action::SubmitContinue:
            co_await stop(true, true);
            co_return;
        case Action::SubmitStop:
            co_await stop(true, false);
            co_return;
        case Action::Paste:
            co_await paste_held();
            co_return;
        case Action::Copy:
            co_await copy_held();
            co_return;
        case Action::CopyLastTranscription:
            co_await last_corrected_transcription();
            co_return;
        case Action::CopyDictation:
            co_await copy_dictation(request.session_id.value_or(""));
            co_return;
        case Action::TestStop:
            // `test` is looked at only when a recording exists; an ordinary dictation is not
            // stopped by TestStop.
            if (!live_.recording || !live_.recording->test) throw Error("Microphone test is not running");
            co_await stop(false, false);
            co_return;
        case Action::ExecutionOpen:
        case Action::ExecutionUndo:
        case Action::ExecutionDismiss:
            co_await execution_feedback_action(request);
            co_return;
        case Action::Replay:
            co_await replay(request.path);
            co_return;
    }
}

runtime::Awaitable<void> Engine::dismiss() {
    // Returns without an error, so a late dismissal cannot reset the phase of a session still at
    // work.
    if (busy(live_)) co_return;
    co_await reset_submap_quietly();
    co_await phase(protocol::Phase::Idle);
}

runtime::Awaitable<void> Engine::decide_dictionary(std::string entry_id, std::string action) {
    auto dictionary = app_.dictionary();
    std::string description;
    co_await dictionary.decide(std::move(entry_id), std::move(action), std::move(description));
    // Refreshed after the decision, so the notice reflects it; a decision that throws leaves the
    // notice as it was.
    co_await refresh_dictionary_notice();
}

runtime::Awaitable<void> Engine::paste_held() {
    // The session gates come before the pending text is looked at: incomplete speech and voice
    // actions are refused even when text is held. copy_held has no such gate, which leaves copying
    // open for incomplete speech.
    if (live_.session && live_.session->status == protocol::wire_name(protocol::SessionStatus::Incomplete))
        throw Error("Incomplete speech must be reviewed and copied; it cannot be pasted automatically");
    if (live_.session && live_.session->mode == protocol::SessionMode::Execution)
        throw Error("Execution sessions cannot be pasted");
    if (busy(live_)) throw Error("Wait for the current dictation to finish");
    std::optional<std::string> pending;
    {
        auto status = co_await app_.status->read();
        // A copy, so moving it into the paste below leaves the status's own text in place for a
        // later copy_held.
        pending = status->pending_text;
    }
    if (!pending) throw Error("No result to paste");

    std::string shortcut;
    bool private_paste;
    // A live session's own settings decide how its text is pasted, even if the shared settings
    // have been reloaded since; the shared ones serve when no session is left.
    if (live_.session) {
        shortcut = live_.session->settings.paste_shortcut;
        private_paste = live_.session->settings.private_clipboard_enabled;
    } else {
        auto settings = co_await app_.settings->read();
        shortcut = settings->paste_shortcut;
        private_paste = settings->private_clipboard_enabled;
    }
    // No session id: a manual paste is no re-delivery of a stored dictation.
    auto text = co_await insertion_text(std::move(*pending), std::nullopt);
    // `text` is passed without a move because credit_paste_terms needs it afterwards. If the paste
    // throws, nothing below runs: no terms are credited and the delivery is not marked.
    co_await desktop_->paste(text, std::move(shortcut), false, private_paste, app_.cancel, std::nullopt, std::nullopt);
    co_await credit_paste_terms(std::move(text));
    // "Attempted" because the paste is sent without confirmation that the text arrived. Set before
    // persist(), so that the saved record includes it.
    if (live_.session) live_.session->delivery = "manual_paste_attempted";
    co_await persist();
    co_await phase(protocol::Phase::Idle, "Paste sent. Result remains available to copy.");
}

runtime::Awaitable<void> Engine::copy_held() {
    std::optional<std::string> pending;
    {
        auto status = co_await app_.status->read();
        pending = status->pending_text;
    }
    if (!pending) throw Error("No result to copy");
    co_await desktop_->copy(std::move(*pending));
}

// Offers the newest stored dictation other than the live session, preferring corrected text. With
// blank corrected text and raw text "hello" it returns "hello"; with both blank, nothing, without
// trying an older record.
runtime::Awaitable<std::optional<Engine::StoredText>> Engine::latest_transcription() {
    std::optional<store::layout::LabelRecord> latest;
    try {
        std::optional<std::string> exclude;
        if (live_.session) exclude = live_.session->id;
        latest = co_await daemon::latest_eligible_dictation(app_, std::move(exclude));
    } catch (...) {
        // An unreadable history has nothing to offer.
        runtime::rethrow_if_aborted();
    }
    if (!latest) co_return std::nullopt;
    if (!blank(latest->corrected_text)) co_return StoredText{latest->id, *latest->corrected_text};
    if (!blank(latest->raw_text)) co_return StoredText{latest->id, *latest->raw_text};
    co_return std::nullopt;
}

runtime::Awaitable<void> Engine::last_corrected_transcription() {
    // Despite the name, this may be the raw transcript, when the corrected text is blank.
    auto latest = co_await latest_transcription();
    if (!latest) throw Error("No previous transcription is available to copy");
    co_await desktop_->copy(std::move(latest->text));
}

runtime::Awaitable<void> Engine::copy_dictation(std::string session_id) {
    // Only the active dictation itself is refused; an older one can be copied while another is
    // being recorded.
    if (busy(live_) && is_current(live_, session_id)) throw Error("This dictation is still active");
    auto record = co_await daemon::copyable_dictation(app_, session_id);
    if (!record) throw Error("Selected dictation is no longer available");
    std::optional<std::string> text;
    if (!blank(record->corrected_text))
        text = record->corrected_text;
    else if (record->raw_text)
        text = record->raw_text;
    if (!text) throw Error("Selected dictation has no text");
    co_await desktop_->copy(std::move(*text));
}

// ---------------------------------------------------------------------------
// Activation.

runtime::Awaitable<void> Engine::gesture(Gesture kind, runtime::TimePoint received) {
    // A super-release's stop with submit that waited for an overtaken press
    // and is due, or that this gesture came after, goes first.
    if (live_.timing.submit_before(kind, received)) co_await stop(true, false);
    // The view is built after any overdue stop above, so the decision rests on the state that stop
    // left behind.
    switch (decide(live_.timing, kind, received, gesture_view(live_))) {
        case Decision::Nothing:
            co_return;
        case Decision::StartDictation:
            co_await start_with_microphone(std::nullopt, false, protocol::SessionMode::Dictation);
            // Noted after the start has succeeded, so a refused start leaves no press behind, yet
            // dated from `received`: a press at 0 ms whose microphone opens at 150 ms still counts
            // from 0. Starts by other gestures leave no press to be released.
            if (kind == Gesture::Press) live_.timing.pressed(received);
            co_return;
        case Decision::StartVoiceAction:
            co_await start_with_microphone(std::nullopt, false, protocol::SessionMode::Execution);
            if (kind == Gesture::ExecutePress) live_.timing.pressed(received);
            co_return;
        case Decision::StartTest:
            co_await start(true);
            co_return;
        case Decision::Stop:
            co_await stop(false, false);
            co_return;
        case Decision::StopWithSubmit:
            co_await stop(true, false);
            co_return;
        case Decision::StopSubmitAndContinue:
            co_await stop(true, true);
            co_return;
        case Decision::RefuseTestNotRunning:
            throw Error(kTestNotRunning);
        case Decision::DoubleTap:
            co_await paste_last_transcription();
            co_return;
    }
}

runtime::Awaitable<void> Engine::start(bool test) {
    co_await start_with_microphone(std::nullopt, test, protocol::SessionMode::Dictation);
}

// Starts a capture in three stages: the checks, then the new session's status, then the capture
// itself. This function writes no status until the checks have passed, so a refusal such as "A
// dictation is already active" leaves the running session's status alone.
runtime::Awaitable<void> Engine::start_with_microphone(std::optional<std::string> microphone, bool test,
                                                       protocol::SessionMode mode) {
    bool execution = mode == protocol::SessionMode::Execution;
    auto settings = co_await app_.settings_snapshot();
    if (execution && !settings.execution_enabled) throw Error("Voice actions are disabled");
    co_await stop_edit_watch("new_session");
    if (headless_) throw Error("Microphone capture is disabled in headless mode; use replay for held evaluation");
    if (busy(live_)) throw Error("A dictation is already active");
    // `settings` is a snapshot, so the chosen microphone applies to this capture and not to the
    // shared settings. Validation follows the override so that it covers the combination.
    if (microphone) settings.microphone = *microphone;
    settings.validate();
    auto keys = co_await app_.keys_snapshot();
    // A microphone test is exempt, and a plain dictation is not refused here for lack of keys.
    if (execution && !test && (!keys.soniox || !keys.cerebras))
        throw Error("Add your own Soniox and Cerebras keys to use voice actions");
    // Has to come before the keys are moved into start_capture.
    auto effective = keys.effective_settings(settings);
    auto id = uuid_v4();
    {
        // One write replaces the whole picture, so a reader does not see the new session id beside
        // the previous result, message or feedback. It precedes the capture, so Recording shows
        // while the microphone is still opening.
        auto status = co_await app_.status->write();
        status->execution_feedback.reset();
        status->phase = protocol::Phase::Recording;
        status->mode = mode;
        status->session_id = id;
        status->elapsed_ms = 0;
        status->level = 0.0f;
        status->pending_text.reset();
        status->partial_text.reset();
        status->message.reset();
        status->continue_after = false;
    }
    std::exception_ptr failure;
    try {
        co_await start_capture(std::move(effective), std::move(id), std::move(keys), test, execution);
    } catch (...) {
        // An aborted task unwinds here and does not become an Error phase. Other failures are
        // carried out of the handler, where co_await is not allowed, published, and then passed to
        // the caller unchanged.
        runtime::rethrow_if_aborted();
        failure = std::current_exception();
    }
    if (failure) {
        co_await phase(protocol::Phase::Error, message_of(failure));
        std::rethrow_exception(failure);
    }
}

// Tears down whatever is running: first the signals and captures, then the session's record, then
// the audio, and last the status, submap and phase. With nothing running, the record is left alone
// but the cleanup still ends in Idle.
runtime::Awaitable<void> Engine::cancel() {
    // The late-correction task takes its cancel sender going away as the order to abandon the
    // request, so this comes first.
    live_.pipeline_cancel.reset();
    // Moving from an optional leaves it engaged, hence the reset. It happens before the await, so
    // other code running meanwhile does not find the capture still registered.
    if (auto review = std::move(live_.review_capture)) {
        live_.review_capture.reset();
        co_await app_.review.end_if_active(*review);
    }
    if (auto composer = std::move(live_.composer_capture)) {
        live_.composer_capture.reset();
        co_await app_.composer.set_busy(*composer, false);
    }
    live_.stream.reset();
    live_.timing.capture_stopped();
    live_.submit_after_paste = false;
    live_.continue_after = false;

    // Read before the pipeline and the recording are cleared; afterwards nothing would show that
    // there was work to mark as cancelled.
    bool active = live_.pipeline.valid() || live_.recording.has_value();
    if (live_.pipeline.valid()) {
        live_.pipeline.abort();
        // An aborted handle is replaced by an empty one so that valid(), and with it the gesture
        // view, no longer reports a held pipeline.
        live_.pipeline = {};
    }
    bool test = false;
    if (live_.recording) {
        // Taken out of the live state before stop() is awaited; `test` is kept because the steps
        // below treat test audio and session records differently.
        auto recording = std::move(*live_.recording);
        live_.recording.reset();
        test = recording.test;
        if (live_.pending_audio && recording.capture) {
            auto finalising = runtime::Clock::now();
            try {
                // The capture is stopped properly so that the cancelled session still records its
                // duration and how long finalising took. A failure here is logged, and the cancel
                // goes on.
                auto duration = co_await recording.capture->stop();
                if (live_.session) {
                    live_.session->duration_ms = duration;
                    live_.session->finalize_ms = whole_ms(runtime::Clock::now() - finalising);
                }
            } catch (...) {
                runtime::rethrow_if_aborted();
                log::warn(kTarget, "cancel_capture_stop_failed");
            }
            log::info(kTarget, "capture_cancel_finalized",
                      {{"finalization_ms", whole_ms(runtime::Clock::now() - finalising)}});
        }
    }

    // Cleared whether or not it is used, so a stale follow-up cannot be charged to a later
    // session.
    auto follow_up = std::exchange(live_.follow_up, std::nullopt);
    if (active && !test && live_.session && follow_up) {
        // Only the undo or open ends: the action it followed keeps its record.
        execution::record_follow_up(*live_.session, *follow_up, false,
                                    Json{{"ok", false}, {"error", execution::kExecutionCancelled}});
        co_await persist();
    } else if (active && !test && live_.session) {
        live_.session->status = protocol::wire_name(protocol::SessionStatus::Cancelled);
        // A voice action whose execution was attempted keeps that delivery, since some of its
        // steps may have run, and gains an error saying it was cancelled. Other sessions become
        // "not_attempted": a dictation cancelled during correction ends that way and, with no
        // earlier error, the conversation gets the "no actions ran" summary.
        if (live_.session->mode == protocol::SessionMode::Execution && live_.session->delivery == "execution_attempted")
            live_.session->error = execution::kExecutionCancelled;
        else
            live_.session->delivery = "not_attempted";
        auto summary = live_.session->error ? *live_.session->error : std::string(kCancelledBeforeExecution);
        co_await app_.conversation.finish(live_.session->id, std::move(summary));
        // Saved after status, delivery and error are all set, so the record holds the final
        // outcome.
        co_await persist();
        co_await persist_performance();
    }
    if (test) {
        auto pending = std::move(live_.pending_audio);
        live_.pending_audio.reset();
        std::error_code ec;
        // The error code keeps an undeletable file from throwing and cutting the rest of the
        // cleanup short; a file already gone is no error either.
        if (pending) std::filesystem::remove(*pending, ec);
    } else {
        co_await clear_audio();
    }
    {
        auto status = co_await app_.status->write();
        // Once this is cleared, paste_held and copy_held find no result from the cancelled
        // session.
        status->pending_text.reset();
        status->partial_text.reset();
        status->session_id.reset();
    }
    // A submap failure is held back so that the phase still becomes Idle and the warm capture is
    // still reconciled.
    std::exception_ptr submap_error;
    try {
        co_await set_submap("reset");
    } catch (...) {
        runtime::rethrow_if_aborted();
        submap_error = std::current_exception();
    }
    co_await phase(protocol::Phase::Idle);
    try {
        co_await reconcile_warm();
    } catch (...) {
        runtime::rethrow_if_aborted();
        // Logged and not passed on: by now the cancel itself has been carried out.
        log::warn(kTarget, "warm_capture_reconcile_failed", {{"error", message_of(std::current_exception())}});
    }
    // Reported last, so the caller learns that the submap was not reset, with the rest of the
    // cleanup already done.
    if (submap_error) std::rethrow_exception(submap_error);
}

}  // namespace kivo::daemon::engine
