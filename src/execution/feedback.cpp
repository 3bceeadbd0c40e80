#include "execution/feedback.hpp"

#include "core/error.hpp"
#include "core/unicode.hpp"
#include "execution/plan_checks.hpp"
#include "execution/resolution.hpp"

namespace kivo::execution {

namespace {

constexpr std::string_view kNotOffered = "This execution does not offer this feedback action";

const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it != object.end() ? &*it : nullptr;
}

bool is_true(const Json* value) { return value && *value == true; }

// An outcome's standard output, empty when it is not text.
std::string_view output_of(const Json& outcome) {
    const Json* out = member(outcome, "stdout");
    return out && out->is_string() ? std::string_view(out->get_ref<const std::string&>()) : std::string_view();
}

// The one outcome of a single-call plan when it succeeded; null otherwise.
const Json* sole_successful_outcome(const Json& result) {
    const Json* outcomes = member(result, "outcomes");
    if (!outcomes || !outcomes->is_array() || outcomes->size() != 1) return nullptr;
    const Json& outcome = outcomes->front();
    return is_true(member(outcome, "ok")) ? &outcome : nullptr;
}

bool is_extension(const ToolCall& call) {
    return call.resolved && call.resolved->is_object() && call.resolved->value("kind", Json()) == "extension";
}

std::string card_text(std::string_view text) { return unicode::truncate_scalars(text, kCardTextChars); }

}  // namespace

Json ExecutionFeedback::to_json() const {
    return Json{{"title", title},
                {"message", message},
                {"discussion_available", discussion_available},
                {"undo_available", undo_available},
                {"open_available", open_available},
                {"busy", busy},
                {"failed", failed}};
}

Json action_receipt(const Plan& plan, const Json& result, std::string_view kind) {
    if (kind != "undo" && kind != "open") throw Error("Invalid feedback action");
    validate_plan(plan);
    if (plan.calls.size() != 1 || !is_true(member(result, "ok"))) throw Error(std::string(kNotOffered));
    const ToolCall& call = plan.calls.front();
    if (!call.resolved) throw Error("Missing tool resolution");
    const Json* outcomes = member(result, "outcomes");
    if (!outcomes || !outcomes->is_array()) throw Error("Missing tool results");
    const Json* outcome = sole_successful_outcome(result);
    const Json* named = outcome ? member(*outcome, "name") : nullptr;
    if (!is_extension(call) || !is_true(member(*call.resolved, "stdin_json")) || !named || *named != call.name)
        throw Error(std::string(kNotOffered));

    // The reader's own error (an output that is not JSON) goes to the user as it is.
    Json document = parse_json(output_of(*outcome), DuplicateKeys::KeepLast);
    const Json* feedback = member(document, "feedback");
    const Json* receipt = feedback ? member(*feedback, std::string(kind).c_str()) : nullptr;
    if (!is_true(member(document, "ok")) || !receipt || !receipt->is_object() ||
        dump_compact(*receipt).size() > kMaxReceiptBytes)
        throw Error("Missing or invalid feedback receipt");
    return *receipt;
}

ExecutionFeedback result_feedback(const std::optional<Plan>& plan, const Json& result) {
    ExecutionFeedback card;
    card.title = "Action completed";
    if (!plan) {
        card.message = "Details are in History.";
        return card;
    }
    card.message = card_text(plan->summary);
    auto offers = [&](std::string_view kind) {
        try {
            action_receipt(*plan, result, kind);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    card.undo_available = !member(result, "undo") && offers("undo");
    card.open_available = offers("open");

    // Any single extension may title its card, with or without stdin_json.
    if (plan->calls.size() != 1 || !is_extension(plan->calls.front())) return card;
    const Json* outcome = sole_successful_outcome(result);
    if (!outcome) return card;
    auto document = try_parse_json(output_of(*outcome), DuplicateKeys::KeepLast);
    if (!document || !is_true(member(*document, "ok"))) return card;
    const Json* feedback = member(*document, "feedback");
    if (!feedback) return card;
    auto replace = [&](const char* key, std::string& target) {
        const Json* text = member(*feedback, key);
        if (text && text->is_string() && !unicode::is_blank(text->get_ref<const std::string&>()))
            target = card_text(text->get_ref<const std::string&>());
    };
    replace("title", card.title);
    replace("message", card.message);
    return card;
}

runtime::Awaitable<Json> feedback_action(Plan plan, Json result, std::string kind, CancelFlag cancel) {
    Json receipt = action_receipt(plan, result, kind);
    auto argv = validate_argv(plan.calls.front().resolved->at("argv"));
    std::string input = dump_compact(Json{{"kivo_action", kind}, {"receipt", std::move(receipt)}});
    auto record = co_await run_process(std::move(argv), std::move(input), kFollowUpTimeout, std::move(cancel));
    co_return record.to_json();
}

runtime::Awaitable<Json> undo_result(Plan plan, Json result, CancelFlag cancel) {
    auto run = feedback_action(std::move(plan), std::move(result), "undo", std::move(cancel));
    co_return co_await std::move(run);
}

}  // namespace kivo::execution
