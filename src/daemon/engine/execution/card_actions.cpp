// The actions on a voice action's result card: dismiss it, open what the
// action made (or its history entry), undo it. An undo or open runs the
// action's extension again in the background and comes back as a result of
// the session, which the voice-action completion takes.

#include <utility>

#include "core/error.hpp"
#include "daemon/engine/execution/execution_rules.hpp"
#include "daemon/engine/completion/rules.hpp"
#include "daemon/engine/engine.hpp"
#include "execution/feedback.hpp"

namespace kivo::daemon::engine {

namespace {

constexpr const char* kOpening = "Opening item…";
constexpr const char* kUndoing = "Undoing…";

// The undo or open task: the extension asked again, its outcome posted.
runtime::Awaitable<void> run_follow_up(std::string kind, kivo::execution::Plan plan, Json result,
                                       std::string session_id, EngineSender events,
                                       kivo::execution::CancelFlag cancel) {
    // Filled on both the success and the failure path, so the dereference after the try block
    // always has a value.
    std::optional<pipeline::result::TaskOutcome> outcome;
    try {
        // Named before it is awaited: g++ 12 destroys temporaries of a co_await expression twice.
        auto asking =
            kind == "undo"
                ? kivo::execution::undo_result(std::move(plan), std::move(result), std::move(cancel))
                : kivo::execution::feedback_action(std::move(plan), std::move(result), kind, std::move(cancel));
        Json document = co_await std::move(asking);
        outcome.emplace(std::move(document));
    } catch (...) {
        // An abort must not be turned into an ordinary error. Rethrowing it here leaves the task
        // before the send, so nothing is posted for it.
        runtime::rethrow_if_aborted();
        outcome.emplace(Error(message_of(std::current_exception())));
    }
    // The kind survives only as the type of the result: Undone for an undo, Opened for anything
    // else. The completion picks its branch from that type.
    pipeline::PipelineResult done = kind == "undo"
                                        ? pipeline::PipelineResult(pipeline::result::Undone{std::move(*outcome)})
                                        : pipeline::PipelineResult(pipeline::result::Opened{std::move(*outcome)});
    Envelope finished = envelope::PipelineFinished{std::move(session_id), std::move(done)};
    auto send = events.send(std::move(finished));
    co_await std::move(send);
}

// A missing member, or one that is not a boolean, counts as not offered: the string "true" or the
// number 1 gives false.
bool flag(const Json& card, const char* name) {
    auto it = card.find(name);
    return it != card.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Checks everything that can refuse the request before changing the card or the record, then marks
// the attempt, shows the busy state and spawns run_follow_up. Refusals are thrown as Error. The
// call returns once the task is spawned; its outcome arrives later as a PipelineFinished envelope.
runtime::Awaitable<void> Engine::execution_feedback_action(const protocol::Request& request) {
    using protocol::Action;
    request.validate();
    if (headless_ || busy(live_)) throw Error("Execution feedback is unavailable while busy or headless");
    if (!live_.session) throw Error("No execution result");
    // The id must match the live session, so a click on an older card cannot act on the result of
    // a newer session.
    if (live_.session->mode != protocol::SessionMode::Execution || request.session_id != live_.session->id ||
        completion::is_replay(live_.session->context))
        throw Error("This feedback belongs to an old or held session");
    bool undo_offered = false;
    bool open_offered = false;
    {
        // The two offers are copied out so that the read access ends with this block. Later steps
        // ask for write access to the same status and should not wait on a reader held here.
        auto status = co_await app_.status->read();
        if (status->phase != protocol::Phase::ExecutionDone || !status->execution_feedback ||
            !status->execution_feedback->is_object())
            throw Error("Execution feedback is no longer available");
        undo_offered = flag(*status->execution_feedback, "undo_available");
        open_offered = flag(*status->execution_feedback, "open_available");
    }

    const auto action = request.action;
    // Dismissing needs neither offer, so it comes before those checks.
    if (action == Action::ExecutionDismiss) {
        co_await phase(protocol::Phase::Idle);
        co_return;
    }
    // With nothing to open, the session's history entry is shown instead. No task is started and
    // the phase stays as it is.
    if (action == Action::ExecutionOpen && !open_offered) {
        auto route = "/history?session=" + live_.session->id;
        co_await open_web_page(std::move(route));
        co_return;
    }
    if (action != Action::ExecutionOpen && action != Action::ExecutionUndo)
        throw Error("Invalid execution feedback action");
    const bool undo = action == Action::ExecutionUndo;
    // The first undo clears undo_available below, so a second request reads false here and is
    // refused, whether or not the first one worked.
    if (undo && !undo_offered) throw Error("Undo is unavailable or was already attempted");

    // A card that offers a follow-up always has both; should either be gone,
    // nothing starts and the card stays as it is.
    if (!live_.session->execution_plan || !live_.session->execution_result ||
        !live_.session->execution_result->is_object())
        throw Error("Execution feedback is no longer available");
    // Parsed before anything is marked, so a stored plan that cannot be read throws while the undo
    // is still available.
    auto plan = kivo::execution::Plan::from_json(*live_.session->execution_plan);
    // Copied before the attempt is noted below, so the extension receives the result without that
    // mark.
    Json result = *live_.session->execution_result;
    std::string id = live_.session->id;

    // The attempt is noted before the task starts. With history enabled the save is also requested
    // first, so the record does not depend on the undo coming back. The completion later replaces
    // this entry with the real outcome.
    if (undo) {
        (*live_.session->execution_result)["undo"] = Json{{"status", "attempted"}};
        {
            auto status = co_await app_.status->write();
            if (status->execution_feedback) (*status->execution_feedback)["undo_available"] = false;
        }
        if (live_.session->settings.history_enabled) co_await save_session_now();
    }
    const char* shown = undo ? kUndoing : kOpening;
    {
        auto status = co_await app_.status->write();
        if (status->execution_feedback) {
            (*status->execution_feedback)["busy"] = true;
            (*status->execution_feedback)["message"] = shown;
        }
    }
    // The task below shares this flag. A cancel left over from earlier work would otherwise
    // already be set when the task starts.
    app_.cancel->store(false);
    co_await phase(protocol::Phase::Executing, std::string(shown));
    std::string kind = undo ? "undo" : "open";
    auto* tasks = co_await scope();
    hold_pipeline(tasks->spawn(run_follow_up(kind, std::move(plan), std::move(result), std::move(id), app_.tx,
                                             app_.cancel)));
    // The task was given its own copy of the kind, so this one can be moved.
    live_.follow_up = std::move(kind);
}

}  // namespace kivo::daemon::engine
