#pragma once
// After a voice action: its result card, and the undo and open follow-ups
// that an extension may offer. A follow-up exists only for a plan of one
// extension call that took its arguments as JSON, succeeded, and printed a
// result document holding a receipt of that kind; the receipt is the
// extension's own and goes back to it unread.
//
// Extension result document (its standard output):
//   {"ok": true, "feedback": {"title", "message", "undo": {...}, "open": {...}}}
// Follow-up input: {"kivo_action": "undo" | "open", "receipt": {...}}.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "execution/plan.hpp"
#include "execution/process.hpp"
#include "runtime/runtime.hpp"

namespace kivo::execution {

inline constexpr std::size_t kMaxReceiptBytes = 8'192;
inline constexpr std::size_t kCardTextChars = 500;
inline constexpr auto kFollowUpTimeout = std::chrono::seconds(30);

// The result card of a voice action, published in the live status.
struct ExecutionFeedback {
    std::string title;
    std::string message;
    bool discussion_available = false;
    bool undo_available = false;
    bool open_available = false;
    bool busy = false;    // an undo or open is under way
    bool failed = false;  // the card reports a failure

    // The seven members, keys in ascending order (as the status writes them).
    Json to_json() const;
    bool operator==(const ExecutionFeedback&) const = default;
};

// The receipt an undo or open run of the plan's extension gets, from the
// plan's execution document. Throws kivo::Error, the first that applies:
// "Invalid feedback action" (a kind but "undo" or "open"); validate_plan's
// error; "This execution does not offer this feedback action" (not one call,
// or the document's "ok" not true); "Missing tool resolution"; "Missing tool
// results"; "This execution does not offer this feedback action" (not an
// extension with "stdin_json", or not exactly one successful outcome of that
// call); the JSON reader's error for an output that is not JSON; "Missing or
// invalid feedback receipt" (the document's "ok" not true, or the receipt no
// object, or over 8,192 bytes of compact JSON).
Json action_receipt(const Plan& plan, const Json& result, std::string_view kind);

// The card of a finished action: "Action completed" and the plan's summary
// (first 500 characters), or "Details are in History." without a plan; undo
// offered while `result` records no "undo" yet, open whenever a receipt for
// it exists; a single extension's own feedback title and message (not blank,
// first 500 characters) in place of the defaults. Never fails.
ExecutionFeedback result_feedback(const std::optional<Plan>& plan, const Json& result);

// Runs the plan's extension again with {"kivo_action": kind, "receipt"} as
// compact JSON on its standard input, 30 s at most; its run record as JSON.
// Throws action_receipt's error (nothing runs) or the runner's.
runtime::Awaitable<Json> feedback_action(Plan plan, Json result, std::string kind, CancelFlag cancel);

// feedback_action with the kind "undo".
runtime::Awaitable<Json> undo_result(Plan plan, Json result, CancelFlag cancel);

}  // namespace kivo::execution
