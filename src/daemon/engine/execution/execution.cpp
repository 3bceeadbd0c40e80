// The end of a voice action: its plan held, reported or run in the
// background, the run's outcome on the result card, a reply draft handed to
// the message composer, an undo or open of a finished action, and the one
// ending every one of them goes through.

#include <utility>

#include "clipboard_reply/reply.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "daemon/engine/execution/execution_rules.hpp"
#include "daemon/engine/completion/rules.hpp"
#include "daemon/engine/engine.hpp"
#include "desktop/window_address.hpp"
#include "execution/execute.hpp"
#include "execution/plan_checks.hpp"

namespace kivo::daemon::engine {

namespace {

constexpr const char* kExecutionTarget = "kivo::daemon::engine::execution";

// The run task: the plan carried out, its outcome posted to the engine.
runtime::Awaitable<void> run_plan(kivo::execution::Plan plan, std::string session_id, EngineSender events,
                                  kivo::execution::CancelFlag cancel) {
    // Holds either the document or the error. Both travel in the same Executed result, so the
    // engine sees one ending for each run that was not aborted.
    std::optional<pipeline::result::TaskOutcome> outcome;
    try {
        // Named before it is awaited: g++ 12 destroys temporaries of a co_await expression twice.
        auto running = kivo::execution::execute(std::move(plan), std::move(cancel));
        Json document = co_await std::move(running);
        outcome.emplace(std::move(document));
    } catch (...) {
        // An aborted run leaves here without posting, so it is not reported as a failed action.
        runtime::rethrow_if_aborted();
        outcome.emplace(Error(message_of(std::current_exception())));
    }
    Envelope finished =
        envelope::PipelineFinished{std::move(session_id), pipeline::result::Executed{std::move(*outcome)}};
    auto send = events.send(std::move(finished));
    co_await std::move(send);
}

}  // namespace

// Makes the given task the one the live session tracks. When a plan starts to run, for example,
// the handle still held may belong to the planning task that has just posted that plan.
void Engine::hold_pipeline(runtime::Task<void> task) {
    // A handle still held is let go, not aborted: its task ends on its own.
    live_.pipeline.detach();
    live_.pipeline = std::move(task);
}

// Replaces the whole card, unlike the undo path, which edits members of the existing one. The
// write access ends on return, before the caller moves on to change the phase.
runtime::Awaitable<void> Engine::publish_card(Json card) {
    auto status = co_await app_.status->write();
    status->execution_feedback = std::move(card);
}

// Clears the leftovers of the finished step, then branches on the type of the result. A plan with
// calls passes through here twice: first as Planned, which spawns the run, then as Executed, which
// ends the session. The branches use live_.session without checking it, so a session must be live.
runtime::Awaitable<void> Engine::complete_execution(pipeline::PipelineResult result) {
    live_.submit_after_paste = false;
    live_.continue_after = false;
    live_.review_capture.reset();
    live_.composer_capture.reset();
    {
        auto status = co_await app_.status->write();
        status->pending_text.reset();
        status->partial_text.reset();
    }
    // The Undone or Opened type already says which follow-up ended, so the branches below do not
    // need this marker.
    live_.follow_up.reset();

    if (auto* planned = std::get_if<pipeline::result::Planned>(&result)) {
        co_await complete_planned(std::move(planned->plan));
    } else if (auto* executed = std::get_if<pipeline::result::Executed>(&result)) {
        co_await complete_executed(std::move(executed->outcome));
    } else if (auto* undone = std::get_if<pipeline::result::Undone>(&result)) {
        co_await complete_follow_up("undo", std::move(undone->outcome));
    } else if (auto* opened = std::get_if<pipeline::result::Opened>(&result)) {
        co_await complete_follow_up("open", std::move(opened->outcome));
    } else if (auto* failed = std::get_if<pipeline::result::Failed>(&result)) {
        // The failure is written into the record first, because finish_execution builds the
        // conversation's summary from the record.
        completion::record_execution_failure(*live_.session, *failed);
        co_await finish_execution(failed->message, protocol::Phase::Error);
    } else {
        completion::record_unexpected_execution_result(*live_.session);
        co_await finish_execution(completion::kUnexpectedExecutionResult, protocol::Phase::Error);
    }
}

// The common ending for failures found on the way. It leaves the delivery field alone, so a caller
// that knows nothing ran must set that itself beforehand.
runtime::Awaitable<void> Engine::fail_execution(std::string message) {
    live_.session->status = protocol::wire_name(protocol::SessionStatus::ExecutionError);
    live_.session->error = message;
    co_await finish_execution(std::move(message), protocol::Phase::Error);
}

// Decides between four ways on: hold the plan, report that there was nothing to do, refuse it, or
// save it and run it. Only the last returns without finish_execution, as the run's own result
// brings the session back.
runtime::Awaitable<void> Engine::complete_planned(kivo::execution::Plan plan) {
    // A plan that cannot be turned into JSON is left out of the record. The session goes on, but a
    // later undo or open is refused, since both need the stored plan.
    try {
        live_.session->execution_plan = plan.to_json();
    } catch (...) {
        live_.session->execution_plan.reset();
    }
    live_.session->stop_to_ready_ms = since_stop_ms(live_);

    // Comes before the other branches, so a replay or a headless engine keeps the plan on record
    // and runs none of it.
    if (headless_ || completion::is_replay(live_.session->context)) {
        live_.session->status = protocol::wire_name(protocol::SessionStatus::ExecutionHeld);
        co_await finish_execution(execution::kPlanHeld, protocol::Phase::Held);
        co_return;
    }

    if (plan.calls.empty()) {
        live_.session->status = protocol::wire_name(protocol::SessionStatus::ExecutionNoAction);
        auto request = execution::request_text(*live_.session);
        // A blank request is treated as silence: no card is shown, no conversation is begun and
        // the phase returns to Idle.
        if (unicode::is_blank(request)) {
            co_await finish_execution(execution::kNoSpeech, protocol::Phase::Idle);
            co_return;
        }
        Json card = execution::no_action_card(plan.summary).to_json();
        co_await publish_card(std::move(card));
        // start_conversation puts this id in the context. A spoken request has none and begins a
        // conversation here, so that the user can answer; a follow-up turn already belongs to one.
        const bool turn = live_.session->context.is_object() && live_.session->context.contains("conversation_id");
        if (!turn) {
            // Begun before finish_execution, which closes the turn under this same session id.
            auto begin = app_.conversation.begin(live_.session->id, std::move(request), plan.summary);
            co_await std::move(begin);
        }
        auto message = execution::no_actions_message(plan.summary);
        co_await finish_execution(std::move(message), protocol::Phase::ExecutionDone);
        co_return;
    }

    // The settings as they are now, not as they were when the user spoke: a
    // tool switched off meanwhile stays off.
    auto settings = co_await app_.settings_snapshot();
    // The message is carried out of the handler because C++ does not allow co_await inside a catch
    // block, and fail_execution has to be awaited.
    std::optional<std::string> refusal;
    try {
        kivo::execution::enforce_settings(plan, settings);
    } catch (...) {
        runtime::rethrow_if_aborted();
        refusal = message_of(std::current_exception());
    }
    if (refusal) {
        co_await fail_execution(std::move(*refusal));
        co_return;
    }

    // Set before the save, so that if the daemon stops during the run, the stored record already
    // says the plan may have been carried out.
    live_.session->status = protocol::wire_name(protocol::SessionStatus::Executing);
    live_.session->delivery = "execution_attempted";
    // The plan is on disk before anything of it runs.
    if (!co_await persist(Durability::OnDisk)) {
        // Nothing has started yet, so the claim made above is taken back before the failure is
        // recorded.
        live_.session->delivery = "not_attempted";
        co_await fail_execution(execution::kPlanNotSaved);
        co_return;
    }
    // Copied now, because the plan itself is moved into the task below.
    std::optional<std::string> summary = plan.summary;
    co_await phase(protocol::Phase::Executing, std::move(summary));

    auto* tasks = co_await scope();
    hold_pipeline(tasks->spawn(run_plan(std::move(plan), live_.session->id, app_.tx, app_.cancel)));
}

// Sorts the outcome in order: a document that holds a reply draft goes to the composer, an error
// fails the session, and any other document is judged by its ok member. The draft check comes
// first because a draft gets no result card.
runtime::Awaitable<void> Engine::complete_executed(pipeline::result::TaskOutcome outcome) {
    if (const auto* document = std::get_if<Json>(&outcome)) {
        std::optional<std::string> draft;
        std::optional<std::string> refusal;
        try {
            draft = clipboard_reply::result_draft(*document);
        } catch (...) {
            runtime::rethrow_if_aborted();
            refusal = message_of(std::current_exception());
        }
        if (refusal) {
            // The document is kept even though its draft was refused, so the record still shows
            // what the run returned.
            live_.session->execution_result = *document;
            co_await fail_execution(std::move(*refusal));
            co_return;
        }
        if (draft) {
            co_await complete_tool_draft(std::move(*draft), *document);
            co_return;
        }
    }
    // Reached only when there is no draft; complete_tool_draft sets this time itself.
    live_.session->stop_to_output_ms = since_stop_ms(live_);
    // No result is stored for an error, so a later undo or open finds nothing to work on and is
    // refused. The message warns that some calls may already have run.
    if (const auto* error = std::get_if<Error>(&outcome)) {
        auto message = execution::run_failed_message(error->message());
        co_await fail_execution(std::move(message));
        co_return;
    }

    Json document = std::move(std::get<Json>(outcome));
    // Only the boolean true counts. A missing member is read as null, and 1 or "true" does not
    // compare equal either. The object check comes first because value() throws on other types.
    const bool ok = document.is_object() && document.value("ok", Json()) == Json(true);
    live_.session->status =
        protocol::wire_name(ok ? protocol::SessionStatus::ExecutionDone : protocol::SessionStatus::ExecutionError);
    // The card is built while the document is still whole, before it is moved into the record. A
    // failed run publishes no new card.
    if (ok) {
        Json card = kivo::execution::result_feedback(execution::stored_plan(*live_.session), document).to_json();
        co_await publish_card(std::move(card));
    }
    live_.session->execution_result = std::move(document);
    if (ok) {
        co_await finish_execution(execution::kExecutionFinished, protocol::Phase::ExecutionDone);
    } else {
        live_.session->error = execution::kToolFailed;
        co_await finish_execution(execution::kToolFailed, protocol::Phase::Error);
    }
}

// Stores the tool's outcome, then hands the draft to the message composer for the window the
// request came from. Nothing is pasted here, so the delivery set before the run goes back to
// not_attempted.
runtime::Awaitable<void> Engine::complete_tool_draft(std::string draft, Json outcome) {
    live_.session->execution_result = std::move(outcome);
    live_.session->delivery = "not_attempted";
    live_.session->stop_to_output_ms = since_stop_ms(live_);
    if (headless_ || completion::is_replay(live_.session->context)) {
        live_.session->status = protocol::wire_name(protocol::SessionStatus::ExecutionHeld);
        co_await finish_execution(execution::kDraftHeld, protocol::Phase::Held);
        co_return;
    }

    auto target = execution::draft_target(live_.session->context, live_.session->settings.message_composer_apps);
    // A draft needs a window to return to. A target without an address arrives here as an empty
    // string and is checked before a composer is begun.
    if (!desktop::valid_target_address(target.address)) {
        co_await fail_execution(execution::kDraftNoDestination);
        co_return;
    }
    // Asked before begin, so a draft the user is still working on is not replaced by this one.
    if (co_await app_.composer.has_active()) {
        co_await fail_execution(execution::kDraftComposerBusy);
        co_return;
    }
    auto begin = app_.composer.begin(live_.session->id, std::move(draft), target.address, target.app);
    auto composer = co_await std::move(begin);
    // Set before the window is opened, because the composer already holds the draft even if
    // opening fails.
    composer_may_be_open_ = true;
    std::optional<std::string> open_error;
    try {
        co_await open_web_page("/composer");
    } catch (...) {
        runtime::rethrow_if_aborted();
        open_error = message_of(std::current_exception());
    }
    if (open_error) {
        auto sentence = execution::draft_open_failed_message(*open_error);
        // The draft is not closed on this path. The composer gets the error text too, so the user
        // sees it when opening the page by hand.
        co_await app_.composer.set_error(composer.id, sentence);
        co_await fail_execution(std::move(sentence));
        co_return;
    }
    co_await app_.composer.note_opened(composer.id);
    live_.session->status = protocol::wire_name(protocol::SessionStatus::Composing);
    {
        // Clears the card of an earlier action, which would otherwise stay beside the new draft.
        auto status = co_await app_.status->write();
        status->execution_feedback.reset();
    }
    auto ready = execution::draft_ready_message(target.app);
    co_await finish_execution(std::move(ready), protocol::Phase::Idle);
}

// Records how the undo or open ended and updates the card. Both kinds finish in ExecutionDone even
// when they fail: the original action is still done, and the failure shows on the card. The
// session's status is not changed here.
runtime::Awaitable<void> Engine::complete_follow_up(std::string kind, pipeline::result::TaskOutcome outcome) {
    Json report = execution::outcome_object(outcome);
    if (kind == "undo") {
        auto undo = execution::undo_outcome(report);
        execution::record_follow_up(*live_.session, "undo", undo.ok, std::move(report));
        {
            auto status = co_await app_.status->write();
            // The existing card is edited in place, which keeps its title and other members. Undo
            // stays unavailable after a failure too, and without a card there is nothing to
            // update.
            if (auto& card = status->execution_feedback; card && card->is_object()) {
                (*card)["undo_available"] = false;
                (*card)["busy"] = false;
                (*card)["failed"] = !undo.ok;
                (*card)["message"] = undo.message;
            }
        }
        co_await finish_execution(std::move(undo.message), protocol::Phase::ExecutionDone);
        co_return;
    }
    auto open = execution::open_outcome(report);
    execution::record_follow_up(*live_.session, "open", open.ok, std::move(report));
    // Rebuilt after the follow-up has been recorded, so the stored result it reads already
    // includes this attempt. The two lines below then replace its verdict and text with those of
    // the open.
    auto card = kivo::execution::result_feedback(execution::stored_plan(*live_.session),
                                                 live_.session->execution_result.value_or(Json()));
    card.failed = !open.ok;
    card.message = open.ok ? execution::kOpened : execution::kOpenFailedCard;
    Json shown = card.to_json();
    co_await publish_card(std::move(shown));
    co_await finish_execution(std::move(open.message), protocol::Phase::ExecutionDone);
}

// Callers must have set the status, error and result by now, as the conversation's summary is
// taken from the record. The message is read for that summary first and only then moved into the
// phase, which is shown after the recording and audio steps.
runtime::Awaitable<void> Engine::finish_execution(std::string message, protocol::Phase shown) {
    if (live_.session) {
        auto finishing =
            app_.conversation.finish(live_.session->id, execution::conversation_summary(*live_.session, message));
        co_await std::move(finishing);
    }
    co_await record_without_output();
    co_await clear_audio();
    co_await phase(shown, std::move(message));
    co_await reconcile_warm_reported();
}

}  // namespace kivo::daemon::engine
