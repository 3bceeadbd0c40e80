// One engine message, arm by arm.

#include <type_traits>

#include "core/error.hpp"
#include "core/log.hpp"
#include "daemon/dispatch.hpp"
#include "daemon/engine/engine.hpp"

namespace kivo::daemon::engine {

namespace {

constexpr const char* kContextTarget = "kivo::daemon::engine::context_collection";

constexpr const char* kMicrophoneTestUpdating = "Kivo is updating; try again after the restart";

// A preview without text (the connect's update) shows none.
std::optional<std::string> preview_text(const stt::StreamUpdate& update) {
    if (update.preview.empty()) return std::nullopt;
    return update.preview;
}

}  // namespace

runtime::Awaitable<bool> Engine::handle(Envelope message) {
    bool shutdown_now = false;
    bool gate_after = true;
    // Named before it is awaited: g++ 12 destroys temporaries of a co_await
    // expression twice.
    auto arm = [&](auto& m) -> runtime::Awaitable<void> {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, envelope::MicrophoneTest>) {
            if (restart_pending_ || restart_waiter_) {
                m.reply.send(error_reply(kMicrophoneTestUpdating));
                co_return;
            }
            try {
                co_await start_with_microphone(m.microphone, true, protocol::SessionMode::Dictation);
                m.reply.send(Json{{"ok", true}});
            } catch (...) {
                runtime::rethrow_if_aborted();
                m.reply.send(error_reply(message_of(std::current_exception())));
            }
        } else if constexpr (std::is_same_v<M, envelope::ConversationMessage>) {
            co_await start_conversation(m);
        } else if constexpr (std::is_same_v<M, envelope::EditClassified>) {
            log::info(kTarget, "edit_classification_finished", {{"session_id", m.session_id}, {"status", m.status}});
            co_await refresh_dictionary_notice();
        } else if constexpr (std::is_same_v<M, envelope::DictionaryChanged>) {
            co_await refresh_dictionary_notice();
        } else if constexpr (std::is_same_v<M, envelope::Request>) {
            auto action = m.request.action;
            gate_after = action != protocol::Action::PrepareRestart && action != protocol::Action::AbortRestart;
            co_await handle_request(m);
        } else if constexpr (std::is_same_v<M, envelope::CaptureContext>) {
            if (is_current(m.session_id) && recording_ && same_capture_target(session_->context, m.context)) {
                Json context = std::move(m.context);
                if (session_->context.is_object() && session_->context.contains("focused_text") && context.is_object())
                    context["focused_text"] = session_->context["focused_text"];
                session_->context = std::move(context);
            }
        } else if constexpr (std::is_same_v<M, envelope::ContextCollected>) {
            co_await accept_collected_context(std::move(m.session_id), std::move(m.collected));
        } else if constexpr (std::is_same_v<M, envelope::ScreenVocabulary>) {
            if (is_current(m.session_id)) {
                session_->screen_vocabulary = std::move(m.screen_vocabulary);
                co_await persist();
            }
        } else if constexpr (std::is_same_v<M, envelope::TranscriptionFinished>) {
            if (accepts_pipeline_event(m.session_id)) {
                session_->raw_text = m.transcript;
                session_->stt_ms = m.stt_ms;
                session_->stt_after_stop_ms.reset();
                if (audio_ended_at_) session_->stt_after_stop_ms = whole_ms(runtime::Clock::now() - *audio_ended_at_);
                log::info(kTarget, "transcription_finished", {{"session_id", m.session_id}, {"stt_ms", m.stt_ms}});
                co_await persist_behind();
            }
        } else if constexpr (std::is_same_v<M, envelope::PlanningStarted>) {
            if (accepts_pipeline_event(m.session_id) && session_->mode == protocol::SessionMode::Execution) {
                session_->correction_ms = m.correction_ms;
                session_->corrected_text = m.text;
                session_->status = "planning";
                co_await phase(protocol::Phase::Planning);
                co_await persist();
            }
        } else if constexpr (std::is_same_v<M, envelope::PipelineFinished>) {
            if (accepts_pipeline_event(m.session_id)) co_await complete(std::move(m.result));
        } else if constexpr (std::is_same_v<M, envelope::StreamProgress>) {
            if (accepts_stream_progress(app_.cancel->load(), is_current(m.session_id), recording_.has_value(),
                                        pipeline_.valid())) {
                auto preview = preview_text(m.update);
                auto status = co_await app_.status->write();
                status->partial_text = std::move(preview);
            }
        } else if constexpr (std::is_same_v<M, envelope::SttMetadata>) {
            if (accepts_pipeline_event(m.session_id)) {
                auto& metadata = m.result.metadata;
                if (metadata.is_object() && metadata.contains("screen_vocabulary"))
                    session_->screen_vocabulary = metadata["screen_vocabulary"];
                session_->stt_metadata = std::move(metadata);
                session_->websocket_connect_ms = m.result.timing.connect_ms;
                session_->first_partial_ms = m.result.timing.first_partial_ms;
            }
        } else if constexpr (std::is_same_v<M, envelope::CorrectionExchange>) {
            if (accepts_pipeline_event(m.session_id)) {
                if (m.llm_request) session_->llm_request = std::move(m.llm_request);
                if (m.llm_response) session_->llm_response = std::move(m.llm_response);
                co_await persist_behind();
            }
        } else if constexpr (std::is_same_v<M, envelope::CorrectionDecided>) {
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
                session_->correction_decision = d;
                if (!d.skipped) {
                    session_->status = "correcting";
                    co_await phase(protocol::Phase::Correcting);
                }
                co_await persist_behind();
            }
        } else if constexpr (std::is_same_v<M, envelope::ReplayAudioEnded>) {
            if (accepts_pipeline_event(m.session_id)) audio_ended_at_ = m.finished_at;
        } else if constexpr (std::is_same_v<M, envelope::ComposerSend>) {
            std::optional<std::string> app;
            std::exception_ptr error;
            try {
                app = co_await composer_send(m.composer_id, std::move(m.draft), m.revision);
            } catch (...) {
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
        } else if constexpr (std::is_same_v<M, envelope::ComposerClose>) {
            try {
                co_await app_.composer.close(m.composer_id);
                m.reply.send(Json{{"ok", true}});
            } catch (...) {
                runtime::rethrow_if_aborted();
                m.reply.send(error_reply(message_of(std::current_exception())));
            }
        } else if constexpr (std::is_same_v<M, envelope::SettingsSaved>) {
            std::uint64_t limit;
            {
                auto settings = co_await app_.settings->read();
                limit = settings->retention_limit;
            }
            co_await apply_retention(limit);
            std::optional<std::string> error;
            try {
                co_await reconcile_warm();
            } catch (...) {
                runtime::rethrow_if_aborted();
                error = message_of(std::current_exception());
            }
            if (error) {
                log::warn(kTarget, "warm_capture_reconcile_failed", {{"error", *error}});
                auto status = co_await app_.status->write();
                status->message = "Warm microphone unavailable: " + *error;
            }
        } else if constexpr (std::is_same_v<M, envelope::SettingsChanged>) {
            try {
                co_await reload_config();
            } catch (...) {
                runtime::rethrow_if_aborted();  // the reload reports its own outcome
            }
            m.reply.send({});
        } else if constexpr (std::is_same_v<M, envelope::KeysChanged>) {
            std::optional<std::string> error;
            try {
                co_await reload_keys();
            } catch (...) {
                runtime::rethrow_if_aborted();
                error = message_of(std::current_exception());
            }
            if (error) {
                log::warn(kTarget, "keys_reload_failed", {{"error", *error}});
                auto status = co_await app_.status->write();
                status->message = "Credential edit not applied: " + *error + ". Keeping the last valid keys.";
            }
            m.reply.send({});
        } else if constexpr (std::is_same_v<M, envelope::Shutdown>) {
            co_await shutdown();
            m.reply.send({});
            shutdown_now = true;
        }
    };
    auto work = std::visit(arm, message);
    co_await std::move(work);
    if (shutdown_now) co_return true;
    if (gate_after) co_await grant_restart_if_safe();
    co_return false;
}

runtime::Awaitable<void> Engine::handle_request(envelope::Request& m) {
    // Its caller gave up waiting (the dispatcher's limit passed, or the client
    // went away): acting now would carry out a request already answered.
    if (m.abandoned()) co_return;
    auto action = m.request.action;
    auto name = std::string(protocol::as_str(action));
    log::info(kTarget, "control_received", {{"action", name}});

    if (action == protocol::Action::AbortRestart) {
        restart_waiter_.reset();
        restart_pending_ = false;
        m.reply.send(Json{{"ok", true}});
        co_return;
    }
    if (action == protocol::Action::PrepareRestart) {
        if (restart_waiter_ && restart_waiter_->receiver_gone()) restart_waiter_.reset();
        if (restart_pending_) {
            m.reply.send(error_reply("A restart is already reserved"));
        } else if (restart_waiter_) {
            m.reply.send(error_reply("A restart is already waiting"));
        } else {
            restart_waiter_.emplace(std::move(m.reply));
            co_await grant_restart_if_safe();
        }
        co_return;
    }
    std::optional<std::string> error;
    try {
        co_await action_at(m.request, m.received_at);
    } catch (...) {
        runtime::rethrow_if_aborted();
        error = message_of(std::current_exception());
    }
    if (!error) {
        m.reply.send(Json{{"ok", true}});
        co_return;
    }
    {
        auto status = co_await app_.status->write();
        status->message = *error;
    }
    log::warn(kTarget, "action_failed", {{"action", name}, {"error", *error}});
    m.reply.send(error_reply(*error));
}

runtime::Awaitable<void> Engine::accept_collected_context(std::string session_id, Json collected) {
    bool diagnostic;
    {
        auto settings = co_await app_.settings->read();
        diagnostic = settings->diagnostic_context_enabled;
    }
    if (!diagnostic) collected = Json{{"status", "discarded"}, {"reason", "collection disabled"}};
    if (is_current(session_id)) {
        const auto& current = session_->collected_context;
        if (current && current->is_object() && current->value("status", Json()) == "collecting") {
            session_->collected_context = std::move(collected);
            co_await persist();
        }
        co_return;
    }
    try {
        co_await app_.repository.finish_context(std::move(session_id), std::move(collected));
    } catch (...) {
        runtime::rethrow_if_aborted();
        log::warn(kContextTarget, "context_history_write_failed");
    }
}

runtime::Awaitable<void> Engine::shutdown() {
    co_await stop_edit_watch("shutdown");
    shutting_down_ = true;
    try {
        co_await cancel();
    } catch (...) {
        runtime::rethrow_if_aborted();
    }
    auto warm = std::move(warm_);
    warm_settings_.reset();
    if (warm) co_await warm->shutdown();
}

}  // namespace kivo::daemon::engine
