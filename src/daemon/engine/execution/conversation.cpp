// An answer in the action conversation about a voice action that ran
// nothing: refused, or a new voice-action session planned from the whole
// conversation in the background; that session then ends like any other
// voice action, and its ending becomes the model's next message.

#include <utility>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/unicode.hpp"
#include "daemon/engine/engine.hpp"
#include "execution/planner.hpp"
#include "privacy/privacy.hpp"
#include "protocol/reply.hpp"

namespace kivo::daemon::engine {

namespace {

// Counted in bytes, not characters: 2000 two-byte letters fit exactly, and one more makes 4002
// bytes and is refused. The refusal text spells the number out, so both must change together.
constexpr std::size_t kAnswerBytes = 4000;

// Owns everything the planning task needs, so the task does not refer to the request or the live
// session, either of which may be gone while it runs.
struct ConversationPlanning {
    std::vector<Json> messages;
    std::string session_id;
    config::Settings settings;
    credentials::Keys keys;
    std::filesystem::path config_dir;
    provider_http::Client http;
    EngineSender events;
};

// The conversation's planning task: the plan or the failure, posted.
runtime::Awaitable<void> plan_turn(ConversationPlanning turn) {
    // Each step is named before it is awaited, and its result before it is
    // wrapped: g++ 12 destroys temporaries of a co_await expression twice.
    std::optional<pipeline::PipelineResult> result;
    try {
        // The session id and the event sender are not moved here, because the posting step below
        // still needs them after success and failure alike.
        auto planning =
            kivo::execution::plan_conversation(std::move(turn.messages), std::move(turn.config_dir),
                                               std::move(turn.http), std::move(turn.keys), std::move(turn.settings));
        auto plan = co_await std::move(planning);
        result.emplace(pipeline::result::Planned{std::move(plan)});
    } catch (...) {
        runtime::rethrow_if_aborted();
        // A planning failure is posted as a result like any other, so the session still reaches
        // its ending and does not stay in the planning phase.
        result.emplace(pipeline::result::Failed{std::nullopt, std::nullopt, message_of(std::current_exception())});
    }
    Envelope finished = envelope::PipelineFinished{std::move(turn.session_id), std::move(*result)};
    auto send = turn.events.send(std::move(finished));
    co_await std::move(send);
}

}  // namespace

// All refusals come first, while the live session is still untouched. Only after the conversation
// has accepted the message is the old session replaced and planning started.
runtime::Awaitable<void> Engine::start_conversation(envelope::ConversationMessage& m) {
    auto refuse = [&m](std::string_view text) { m.reply.send(protocol::error_reply(text)); };
    if (restart_pending_ || restart_waiter_) co_return refuse("A restart is pending; try again after restart");
    if (busy(live_)) co_return refuse("An action or dictation is already active");
    if (co_await app_.composer.has_active()) co_return refuse("Finish or close the current draft first");
    protocol::Phase shown;
    {
        // Only the phase is copied out, so the read access ends here and is not held across the
        // awaits that follow.
        auto status = co_await app_.status->read();
        shown = status->phase;
    }
    // An ended action or an error may be replaced by a new turn. A phase such as Held is refused,
    // even though the busy check above let it through.
    if (shown != protocol::Phase::Idle && shown != protocol::Phase::ExecutionDone && shown != protocol::Phase::Error)
        co_return refuse("Finish the current session before continuing this request");
    // One snapshot serves the checks, the session record and the planner, so they agree with each
    // other. The tool settings are read afresh before a plan runs.
    auto settings = co_await app_.settings_snapshot();
    try {
        settings.validate();
    } catch (...) {
        runtime::rethrow_if_aborted();
        co_return refuse(message_of(std::current_exception()));
    }
    auto keys = co_await app_.keys_snapshot();
    if (!keys.cerebras) co_return refuse("Configure your Cerebras key");
    if (!settings.execution_enabled) co_return refuse("Voice actions are disabled");
    if (unicode::is_blank(m.text) || m.text.size() > kAnswerBytes)
        co_return refuse("Enter a message of at most 4000 bytes");
    // Checked before prepare is called, so a message that is refused here is not handed to the
    // conversation.
    if (settings.redaction_enabled && privacy::contains_sensitive(m.text))
        co_return refuse("This message may contain a secret; remove it before sending");
    // The same id names the conversation turn and the new session. finish_execution later passes
    // it back to close this turn.
    auto id = uuid_v4();
    std::vector<Json> messages;
    try {
        auto preparing = app_.conversation.prepare(m.conversation_id, id, m.text);
        messages = co_await std::move(preparing);
    } catch (...) {
        runtime::rethrow_if_aborted();
        co_return refuse(message_of(std::current_exception()));
    }

    co_await stop_edit_watch("new_session");
    co_await clear_audio();
    app_.cancel->store(false);
    // The conversation_id in the context marks the session as a follow-up turn. complete_planned
    // looks for it and then does not begin another conversation.
    auto record = store::SessionRecord::create(id, settings, Json{{"conversation_id", m.conversation_id}});
    record.mode = protocol::SessionMode::Execution;
    // The typed text fills both fields, since there is no transcription or correction step to
    // produce them.
    record.raw_text = m.text;
    record.corrected_text = m.text;
    record.status = protocol::wire_name(protocol::SessionStatus::Planning);
    live_.session = std::move(record);
    // Clears what the previous session left behind, so an old capture or follow-up is not taken
    // for part of this one.
    live_.performance_written_for.reset();
    live_.review_capture.reset();
    live_.composer_capture.reset();
    live_.follow_up.reset();
    live_.capture_mode = "conversation";
    // Nothing was recorded, so the moment the message was accepted stands in for the end of the
    // audio.
    live_.audio_ended_at = runtime::Clock::now();
    live_.submit_after_paste = false;
    live_.continue_after = false;
    {
        auto status = co_await app_.status->write();
        status->session_id = id;
        status->mode = protocol::SessionMode::Execution;
        status->execution_feedback.reset();
        status->pending_text.reset();
        status->partial_text.reset();
    }
    co_await phase(protocol::Phase::Planning, std::string("Planning action…"));

    // The fields are named in the order in which the struct declares them, as designated
    // initializers require in C++.
    ConversationPlanning turn{.messages = std::move(messages),
                              .session_id = id,
                              .settings = std::move(settings),
                              .keys = std::move(keys),
                              .config_dir = app_.paths->config_dir,
                              .http = app_.http,
                              .events = app_.tx};
    auto* tasks = co_await scope();
    hold_pipeline(tasks->spawn(plan_turn(std::move(turn))));

    // The caller is answered once planning has been started, not when the plan is ready. The
    // conversation is null if there is no snapshot.
    auto snapshot = co_await app_.conversation.snapshot();
    m.reply.send(Json{{"ok", true}, {"conversation", snapshot ? snapshot->to_json() : Json()}});
}

}  // namespace kivo::daemon::engine
