/*
 * Turns run outcomes and session records into the wording, cards and verdicts that the engine's
 * execution code shows or stores. The functions work only on their arguments and reach no engine
 * state; record_follow_up alone changes one of them. JSON from extensions is checked for type
 * before it is read, and a missing or odd value leads to a fallback, not an exception. The engine
 * combines them in order, for example undo_outcome for the verdict, then record_follow_up to store
 * it.
 */
#include "daemon/engine/execution/execution_rules.hpp"

#include "composer/revise.hpp"
#include "core/unicode.hpp"
#include "protocol/session_status.hpp"
#include "store/session_record.hpp"

namespace kivo::daemon::engine::execution {

namespace {

constexpr std::size_t kDraftAppChars = 80;

// The extension's own result document: its standard output as JSON, when it
// is a string that parses.
std::optional<Json> printed_document(const Json& outcome) {
    if (!outcome.is_object()) return std::nullopt;
    auto it = outcome.find("stdout");
    if (it == outcome.end() || !it->is_string()) return std::nullopt;
    // The last argument turns parse exceptions off, so text that is not JSON comes back as a
    // discarded value and is reported as no document.
    Json parsed = Json::parse(it->get<std::string>(), nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

// Strict on purpose of type: only a boolean true passes, so {"ok": 1} and a missing member both
// give false.
bool ok_member(const Json& value) {
    if (!value.is_object()) return false;
    auto it = value.find("ok");
    return it != value.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string no_actions_message(std::string_view summary) { return "No actions ran. " + std::string(summary); }

// An error "timed out" becomes "timed out. Actions may already have run; ...", so the error text
// should come without its own full stop.
std::string run_failed_message(std::string_view error) {
    return std::string(error) + ". Actions may already have run; inspect the machine before trying again.";
}

std::string draft_open_failed_message(std::string_view error) {
    return "Reply draft is ready, but the composer window could not open: " + std::string(error) +
           ". Open /composer from Kivo's local page. Nothing was pasted.";
}

std::string draft_ready_message(std::string_view app) {
    return "Reply ready for " + std::string(app) + ". Review it in the message composer.";
}

kivo::execution::ExecutionFeedback no_action_card(std::string_view summary) {
    return kivo::execution::ExecutionFeedback{
        .title = "No action taken",
        .message = unicode::truncate_scalars(summary, kivo::execution::kCardTextChars),
        .discussion_available = true,
        .undo_available = false,
        .open_available = false,
        .busy = false,
        .failed = true};
}

// Prefers the corrected text, even when it is empty, because only an absent value falls through to
// the raw text. With neither, the empty result counts as blank in complete_planned.
std::string request_text(const store::SessionRecord& record) {
    if (record.corrected_text) return *record.corrected_text;
    if (record.raw_text) return *record.raw_text;
    return {};
}

// An absent plan and an unreadable one look the same to the caller, so a damaged record can still
// be given a card.
std::optional<kivo::execution::Plan> stored_plan(const store::SessionRecord& record) {
    if (!record.execution_plan) return std::nullopt;
    try {
        return kivo::execution::Plan::from_json(*record.execution_plan);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Gives an error the shape of a failed document, so the follow-up code can read both through the
// same ok member.
Json outcome_object(const pipeline::result::TaskOutcome& outcome) {
    if (const auto* error = std::get_if<Error>(&outcome)) return Json{{"ok", false}, {"error", error->message()}};
    return std::get<Json>(outcome);
}

FollowUp undo_outcome(const Json& outcome) {
    auto printed = printed_document(outcome);
    // Two answers must agree: the run's own ok and the ok in the document the extension printed. A
    // run with ok true whose stdout is {"ok": false} is therefore unconfirmed, as is one that
    // printed plain text.
    if (!ok_member(outcome) || !printed || !ok_member(*printed)) return {false, kUndoUnconfirmed};
    auto it = printed->find("message");
    std::string message = it != printed->end() && it->is_string() ? it->get<std::string>() : std::string(kUndone);
    return {true, unicode::truncate_scalars(message, kivo::execution::kCardTextChars)};
}

FollowUp open_outcome(const Json& outcome) {
    auto printed = printed_document(outcome);
    bool ok = ok_member(outcome) && printed && ok_member(*printed);
    return {ok, ok ? kOpened : kOpenFailed};
}

void record_follow_up(store::SessionRecord& record, std::string_view kind, bool ok, Json report) {
    // Without a stored result object there is nowhere to attach the report, so it is dropped.
    if (!record.execution_result || !record.execution_result->is_object()) return;
    (*record.execution_result)[std::string(kind)] = Json{{"ok", ok}, {"report", std::move(report)}};
}

// Finds the address and a display name independently: a target may have a name but no address. The
// address then stays empty, and the caller decides whether that is acceptable.
DraftTarget draft_target(const Json& context, std::string_view message_composer_apps) {
    Json target = context.is_object() ? context.value("action_target", Json()) : Json();
    DraftTarget out;
    if (target.is_object()) {
        auto address = target.find("address");
        if (address != target.end() && address->is_string()) out.address = address->get<std::string>();
    }
    // A match in the configured message apps wins over the window's class, and a fixed phrase
    // covers targets with neither.
    if (auto app = composer::matched_message_app(message_composer_apps, target)) {
        out.app = *app;
    } else if (target.is_object() && target.contains("class") && target["class"].is_string()) {
        out.app = target["class"].get<std::string>();
    } else {
        out.app = "original window";
    }
    // Applied last, so the limit of 80 holds whichever source gave the name.
    out.app = unicode::truncate_scalars(out.app, kDraftAppChars);
    return out;
}

// Chooses by the record's status. A done action is described by its card, and a plan without calls
// by its bare summary, without the "No actions ran." prefix. Only when neither applies is the
// given message used, so it is ignored after an undo of an action whose status is still done.
std::string conversation_summary(const store::SessionRecord& record, std::string_view message) {
    if (record.status == protocol::wire_name(protocol::SessionStatus::ExecutionDone)) {
        auto card = kivo::execution::result_feedback(stored_plan(record), record.execution_result.value_or(Json()));
        return "Action completed. " + card.message;
    }
    if (record.status == protocol::wire_name(protocol::SessionStatus::ExecutionNoAction) && record.execution_plan &&
        record.execution_plan->is_object()) {
        auto summary = record.execution_plan->find("summary");
        if (summary != record.execution_plan->end() && summary->is_string()) return summary->get<std::string>();
    }
    return std::string(message);
}

}  // namespace kivo::daemon::engine::execution
