#pragma once
// The decisions of a voice action's ending that need no engine: the sentences
// it ends with, the no-action card, what an undo or open outcome means and
// how it is recorded, the reply draft's destination, and the summary the
// action conversation gets. The engine's completion carries them out.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "daemon/engine/pipeline/result.hpp"
#include "execution/feedback.hpp"
#include "execution/plan.hpp"

namespace kivo::store {
struct SessionRecord;
}

namespace kivo::daemon::engine::execution {

inline constexpr const char* kPlanHeld = "Execution plan held; no actions ran.";
inline constexpr const char* kNoSpeech = "No speech recognized.";
inline constexpr const char* kPlanNotSaved = "Could not save execution plan; no actions ran.";
inline constexpr const char* kExecutionFinished = "Execution finished. Details are in History.";
inline constexpr const char* kToolFailed =
    "Execution stopped after a tool failed. Actions may already have run; inspect History before trying again.";
inline constexpr const char* kExecutionCancelled =
    "Execution cancelled; actions may already have run. Inspect the machine before trying again.";
inline constexpr const char* kDraftHeld = "Reply draft held; nothing was pasted.";
inline constexpr const char* kDraftNoDestination =
    "The original destination could not be identified. Nothing was pasted; inspect History if enabled.";
inline constexpr const char* kDraftComposerBusy =
    "Finish or discard the existing composer draft first. Nothing was pasted; inspect History if enabled.";
inline constexpr const char* kUndoUnconfirmed =
    "Undo could not be confirmed. Check History and the destination before retrying.";
inline constexpr const char* kUndone = "Action undone.";
inline constexpr const char* kOpened = "Opened task.";
inline constexpr const char* kOpenFailed = "Could not open task.";
inline constexpr const char* kOpenFailedCard = "Could not open the item. Check History for details.";

// "No actions ran. {summary}"
std::string no_actions_message(std::string_view summary);
// "{error}. Actions may already have run; inspect the machine before trying again."
std::string run_failed_message(std::string_view error);
// "Reply draft is ready, but the composer window could not open: {error}. ..."
std::string draft_open_failed_message(std::string_view error);
// "Reply ready for {app}. Review it in the message composer."
std::string draft_ready_message(std::string_view app);

// The card of a plan that ran nothing: the summary (first 500 characters),
// discussion offered, failed.
kivo::execution::ExecutionFeedback no_action_card(std::string_view summary);

// What the user asked: the corrected text, else the raw text, else "".
std::string request_text(const store::SessionRecord& record);

// The stored plan, read back; none when absent or not a plan.
std::optional<kivo::execution::Plan> stored_plan(const store::SessionRecord& record);

// A follow-up's outcome as an object: an error becomes {"error", "ok": false}.
Json outcome_object(const pipeline::result::TaskOutcome& outcome);

// What an undo or open came to: confirmed only when the run succeeded and the
// extension printed a document whose "ok" is true; the sentence shown.
struct FollowUp {
    bool ok = false;
    std::string message;
};
FollowUp undo_outcome(const Json& outcome);
FollowUp open_outcome(const Json& outcome);

// The follow-up `kind` ("undo" or "open") recorded in the stored execution
// result as {"ok", "report"}; nothing without a stored result object.
void record_follow_up(store::SessionRecord& record, std::string_view kind, bool ok, Json report);

// The reply draft's destination from the session context's "action_target":
// the window address ("" when not a string), and the app it is named by: the
// configured messaging app it matches, else its class, else "original
// window", at most 80 characters.
struct DraftTarget {
    std::string address;
    std::string app;
};
DraftTarget draft_target(const Json& context, std::string_view message_composer_apps);

// The conversation's next assistant message at the end of a voice action:
// "Action completed. {card message}" after a finished run, the plan's summary
// after a plan without calls, else `message`.
std::string conversation_summary(const store::SessionRecord& record, std::string_view message);

}  // namespace kivo::daemon::engine::execution
