// One engine message: a handler for each kind, in the order of envelope.hpp.

#include <variant>

#include "core/error.hpp"
#include "core/log.hpp"
#include "daemon/engine/engine.hpp"
#include "protocol/reply.hpp"
#include "runtime/attempt.hpp"

namespace kivo::daemon::engine {

namespace {

// A separate log target, used when a finished context collection cannot be written to the history.
constexpr const char* kContextTarget = "kivo::daemon::engine::context_collection";

constexpr const char* kMicrophoneTestUpdating = "Kivo is updating; try again after the restart";

// A preview without text (the connect's update) shows none.
std::optional<std::string> preview_text(const stt::StreamUpdate& update) {
    if (update.preview.empty()) return std::nullopt;
    return update.preview;
}

}  // namespace

// Runs the handler for the message's kind to its end, then gives a waiting restart another chance.
// The result is true only for a shutdown. An exception leaving a handler passes through here and
// skips the gate.
runtime::Awaitable<bool> Engine::handle(Envelope message) {
    const bool shutdown_now = std::holds_alternative<envelope::Shutdown>(message);
    // The restart gate's own requests decide on the gate themselves.
    bool gate_after = true;
    if (const auto* request = std::get_if<envelope::Request>(&message)) {
        auto action = request->request.action;
        gate_after = action != protocol::Action::PrepareRestart && action != protocol::Action::AbortRestart;
    }
    // Named before it is awaited: g++ 12 destroys temporaries of a co_await
    // expression twice.
    auto work = std::visit([this](auto& m) { return on(m); }, message);
    co_await std::move(work);
    // Leaves before the gate, so no restart is granted by an engine that has just shut down.
    if (shutdown_now) co_return true;
    if (gate_after) co_await grant_restart_if_safe();
    co_return false;
}

runtime::Awaitable<void> Engine::on(envelope::MicrophoneTest& m) {
    // A test would open a recording, so it is refused both while a restart is reserved and while
    // one still waits for its turn.
    if (restart_pending_ || restart_waiter_) {
        m.reply.send(protocol::error_reply(kMicrophoneTestUpdating));
        co_return;
    }
    auto started =
        co_await runtime::attempt(start_with_microphone(m.microphone, true, protocol::SessionMode::Dictation));
    m.reply.send(started ? Json{{"ok", true}} : protocol::error_reply(*started.error));
}

runtime::Awaitable<void> Engine::on(envelope::ConversationMessage& m) {
    co_await start_conversation(m);
}

runtime::Awaitable<void> Engine::on(envelope::EditClassified& m) {
    log::info(kTarget, "edit_classification_finished", {{"session_id", m.session_id}, {"status", m.status}});
    co_await refresh_dictionary_notice();
}

runtime::Awaitable<void> Engine::on(envelope::DictionaryChanged& m) {
    co_await refresh_dictionary_notice();
}

runtime::Awaitable<void> Engine::on(envelope::CaptureContext& m) {
    // The context is dropped without a word unless its session is still the live one, still
    // recording, and aimed at the same target.
    if (is_current(live_, m.session_id) && live_.recording && same_capture_target(live_.session->context, m.context)) {
        Json context = std::move(m.context);
        // The focused text already stored wins over the one in the message: a stored "a" and a new
        // "b" leave "a", while the other fields come from the new context. Nothing is saved here;
        // the session's next save carries the change.
        if (live_.session->context.is_object() && live_.session->context.contains("focused_text") &&
            context.is_object())
            context["focused_text"] = live_.session->context["focused_text"];
        live_.session->context = std::move(context);
    }
    co_return;
}

runtime::Awaitable<void> Engine::on(envelope::ContextCollected& m) {
    co_await accept_collected_context(std::move(m.session_id), std::move(m.collected));
}

runtime::Awaitable<void> Engine::on(envelope::ScreenVocabulary& m) {
    if (is_current(live_, m.session_id)) {
        live_.session->screen_vocabulary = std::move(m.screen_vocabulary);
        co_await persist();
    }
}

runtime::Awaitable<void> Engine::on(envelope::TranscriptionFinished& m) {
    if (accepts_pipeline_event(m.session_id)) {
        live_.session->raw_text = m.transcript;
        live_.session->stt_ms = m.stt_ms;
        // Cleared first, so without a known end of the audio the field stays empty and keeps no
        // older value. Otherwise it runs from that end to the handling of this message: audio
        // ended at 1000 ms and handled at 1450 ms gives 450. The time the message waited for the
        // engine counts, unlike in stt_ms, which arrives with it.
        live_.session->stt_after_stop_ms.reset();
        if (live_.audio_ended_at)
            live_.session->stt_after_stop_ms = whole_ms(runtime::Clock::now() - *live_.audio_ended_at);
        log::info(kTarget, "transcription_finished", {{"session_id", m.session_id}, {"stt_ms", m.stt_ms}});
        // Issues the save without waiting for the disk. The record is copied when the save is
        // issued, so later changes need a save of their own.
        co_await persist_behind();
    }
}

runtime::Awaitable<void> Engine::on(envelope::PlanningStarted& m) {
    // Planning belongs to execution sessions only; in another mode the event changes nothing.
    if (accepts_pipeline_event(m.session_id) && live_.session->mode == protocol::SessionMode::Execution) {
        live_.session->correction_ms = m.correction_ms;
        live_.session->corrected_text = m.text;
        live_.session->status = protocol::wire_name(protocol::SessionStatus::Planning);
        co_await phase(protocol::Phase::Planning);
        // The result is not looked at: a failed save puts its own warning in the status, and
        // planning goes on without the row.
        co_await persist();
    }
}

runtime::Awaitable<void> Engine::on(envelope::PipelineFinished& m) {
    if (accepts_pipeline_event(m.session_id)) co_await complete(std::move(m.result));
}

runtime::Awaitable<void> Engine::on(envelope::StreamProgress& m) {
    if (accepts_stream_progress(app_.cancel->load(), is_current(live_, m.session_id), live_.recording.has_value(),
                                live_.pipeline.valid())) {
        // Worked out before the status is locked. An update without text gives none, which clears
        // the partial text shown so far.
        auto preview = preview_text(m.update);
        auto status = co_await app_.status->write();
        status->partial_text = std::move(preview);
    }
}

runtime::Awaitable<void> Engine::on(envelope::SttMetadata& m) {
    if (accepts_pipeline_event(m.session_id)) {
        auto& metadata = m.result.metadata;
        // Must come before the metadata is moved into the session below. When the metadata names a
        // screen vocabulary, it replaces the one the session had.
        if (metadata.is_object() && metadata.contains("screen_vocabulary"))
            live_.session->screen_vocabulary = metadata["screen_vocabulary"];
        live_.session->stt_metadata = std::move(metadata);
        live_.session->websocket_connect_ms = m.result.timing.connect_ms;
        live_.session->first_partial_ms = m.result.timing.first_partial_ms;
    }
    co_return;
}

runtime::Awaitable<void> Engine::on(envelope::CorrectionExchange& m) {
    if (accepts_pipeline_event(m.session_id)) {
        // Request and response may come in separate messages: a half that is absent leaves the
        // stored one as it is.
        if (m.llm_request) live_.session->llm_request = std::move(m.llm_request);
        if (m.llm_response) live_.session->llm_response = std::move(m.llm_response);
        co_await persist_behind();
    }
}

runtime::Awaitable<void> Engine::on(envelope::CorrectionDecided& m) {
    if (accepts_pipeline_event(m.session_id)) {
        const auto& d = m.decision;
        log::info(
            kTarget, "correction_confidence_decision",
            {{"session_id", m.session_id},
             {"rule_version", d.rule_version},
             {"threshold", d.threshold},
             {"skipped", d.skipped},
             {"reason", d.reason},
             {"text_token_count", d.text_token_count},
             {"minimum_confidence", d.minimum_confidence ? OrderedJson(*d.minimum_confidence) : OrderedJson()},
             {"hint_word_count", d.hint_word_count},
             {"uncertain_word_count", d.uncertain_word_count}});
        live_.session->correction_decision = d;
        // A skipped correction leaves the status and the phase alone; the decision itself is saved
        // either way.
        if (!d.skipped) {
            live_.session->status = protocol::wire_name(protocol::SessionStatus::Correcting);
            co_await phase(protocol::Phase::Correcting);
        }
        co_await persist_behind();
    }
}

runtime::Awaitable<void> Engine::on(envelope::ReplayAudioEnded& m) {
    // The transcription handler measures stt_after_stop_ms from this moment, so it has to be set
    // before the transcript is handled.
    if (accepts_pipeline_event(m.session_id)) live_.audio_ended_at = m.finished_at;
    co_return;
}

runtime::Awaitable<void> Engine::on(envelope::ComposerSend& m) {
    std::optional<std::string> app;
    std::exception_ptr error;
    try {
        app = co_await composer_send(m.composer_id, std::move(m.draft), m.revision);
    } catch (...) {
        // An abort of the task must go on unwinding, not become an error reply. Other exceptions
        // are kept whole, because the conflict test below needs the exception and not just its
        // text.
        runtime::rethrow_if_aborted();
        error = std::current_exception();
    }
    if (app) {
        m.reply.send(Json{{"ok", true}, {"app", *app}});
    } else {
        auto text = message_of(error);
        log::warn(kTarget, "composer_send_failed", {{"error", text}});
        // A stale revision tells the page to show the newer draft.
        bool conflict = find_error<composer::RevisionConflict>(error).has_value();
        m.reply.send(Json{{"ok", false}, {"error", text}, {"conflict", conflict}});
    }
}

runtime::Awaitable<void> Engine::on(envelope::ComposerClose& m) {
    auto closed = co_await runtime::attempt(app_.composer.close(m.composer_id));
    m.reply.send(closed ? Json{{"ok", true}} : protocol::error_reply(*closed.error));
}

runtime::Awaitable<void> Engine::on(envelope::SettingsSaved& m) {
    std::uint64_t limit;
    {
        // The limit is copied out in a block of its own, so the settings are released before the
        // longer call below.
        auto settings = co_await app_.settings->read();
        limit = settings->retention_limit;
    }
    co_await apply_settings_change(limit, "Warm microphone unavailable: ");
}

runtime::Awaitable<void> Engine::on(envelope::SettingsChanged& m) {
    co_await runtime::attempt(reload_config());  // the reload reports its own outcome
    // Sent whether or not the reload worked: it tells the sender that the attempt is over, not
    // that it succeeded.
    m.reply.send({});
}

runtime::Awaitable<void> Engine::on(envelope::KeysChanged& m) {
    if (auto reloaded = co_await runtime::attempt(reload_keys()); !reloaded) {
        log::warn(kTarget, "keys_reload_failed", {{"error", *reloaded.error}});
        // The sender gets the same empty reply as on success, so the failure is told in the
        // status.
        auto status = co_await app_.status->write();
        status->message = "Credential edit not applied: " + *reloaded.error + ". Keeping the last valid keys.";
    }
    m.reply.send({});
}

runtime::Awaitable<void> Engine::on(envelope::Shutdown& m) {
    co_await shutdown();
    // Sent only once the shutdown has run to its end, so whoever waits for it knows the engine has
    // stopped its work.
    m.reply.send({});
}

runtime::Awaitable<void> Engine::on(envelope::Request& m) {
    // Its caller gave up waiting (the dispatcher's limit passed, or the client
    // went away): acting now would carry out a request already answered.
    if (m.abandoned()) co_return;
    auto action = m.request.action;
    auto name = std::string(protocol::as_str(action));
    log::info(kTarget, "control_received", {{"action", name}});

    if (action == protocol::Action::AbortRestart) {
        // Drops a waiting request as well as a granted reservation. With neither there, the answer
        // is still ok, so an abort can be repeated.
        restart_waiter_.reset();
        restart_pending_ = false;
        m.reply.send(Json{{"ok", true}});
        co_return;
    }
    if (action == protocol::Action::PrepareRestart) {
        // A waiter whose caller has gone must not block a new request, so it is cleared before the
        // checks for one already there.
        if (restart_waiter_ && restart_waiter_->receiver_gone()) restart_waiter_.reset();
        if (restart_pending_) {
            m.reply.send(protocol::error_reply("A restart is already reserved"));
        } else if (restart_waiter_) {
            m.reply.send(protocol::error_reply("A restart is already waiting"));
        } else {
            // The reply moves into the waiter and is not answered here. The gate is tried at once,
            // then again after later messages, so the caller may wait through several of them.
            restart_waiter_.emplace(std::move(m.reply));
            co_await grant_restart_if_safe();
        }
        co_return;
    }
    auto done = co_await runtime::attempt(action_at(m.request, m.received_at));
    if (done) {
        m.reply.send(Json{{"ok", true}});
        co_return;
    }
    const auto& error = done.error;
    {
        // The failure is shown in the status as well as returned to the caller; the block releases
        // the status before the log and the reply.
        auto status = co_await app_.status->write();
        status->message = *error;
    }
    log::warn(kTarget, "action_failed", {{"action", name}, {"error", *error}});
    m.reply.send(protocol::error_reply(*error));
}

runtime::Awaitable<void> Engine::accept_collected_context(std::string session_id, Json collected) {
    bool diagnostic;
    {
        auto settings = co_await app_.settings->read();
        diagnostic = settings->diagnostic_context_enabled;
    }
    // The setting is read when the result arrives: if collection was switched off meanwhile, the
    // content is replaced by a marker, which still ends the "collecting" state.
    if (!diagnostic) collected = Json{{"status", "discarded"}, {"reason", "collection disabled"}};
    if (is_current(live_, session_id)) {
        const auto& current = live_.session->collected_context;
        // Only a session still marked "collecting" takes the result, so a second or late one
        // cannot overwrite what is there.
        if (current && current->is_object() && current->value("status", Json()) == "collecting") {
            live_.session->collected_context = std::move(collected);
            co_await persist();
        }
        co_return;
    }
    // The session is no longer live, so the result goes to its history record instead. A failure
    // is only logged.
    if (!co_await runtime::attempt(app_.repository.finish_context(std::move(session_id), std::move(collected))))
        log::warn(kContextTarget, "context_history_write_failed");
}

runtime::Awaitable<void> Engine::shutdown() {
    co_await stop_edit_watch("shutdown");
    shutting_down_ = true;
    co_await cancel_quietly();
    // Taken out of the member before the wait, so the engine no longer holds the warm microphone
    // while it closes. This comes after the cancel, when the live session has been told to end.
    auto warm = std::move(warm_);
    warm_settings_.reset();
    if (warm) co_await warm->shutdown();
}

}  // namespace kivo::daemon::engine
