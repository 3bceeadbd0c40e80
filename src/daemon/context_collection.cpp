/*
 * Works out what a session record says about the focused text in its correction request, and files
 * that finding in a context document. prompt_context reads the stored request and the recorded
 * eligibility; store_prompt_context writes its result beneath the same diagnostics branch that the
 * eligibility was read from.
 */
#include "daemon/context_collection.hpp"

#include <string>

#include "store/session_record.hpp"

namespace kivo::daemon::engine::context_collection {

namespace {

// operator[] inserts null for a missing key, so missing and wrongly typed members alike become an
// empty object; a non-object value there is lost. The reference points into `object`.
Json& object_member(Json& object, const char* key) {
    Json& member = object[key];
    if (!member.is_object()) member = Json::object();
    return member;
}

// Descends one key per round and stops at the first gap: {"focused_text_diagnostics":
// {"correction": {}}} gives "not_observed" in the third round.
std::string eligibility_reason(const Json& context) {
    const Json* at = &context;
    for (const char* key : {"focused_text_diagnostics", "correction", "eligibility_reason"}) {
        if (!at->is_object()) return "not_observed";
        auto it = at->find(key);
        if (it == at->end()) return "not_observed";
        at = &*it;
    }
    return at->is_string() ? at->get<std::string>() : "not_observed";
}

}  // namespace

bool request_includes_focused_text(const Json& request) {
    if (!request.is_object()) return false;
    auto messages = request.find("messages");
    if (messages == request.end() || !messages->is_array()) return false;
    bool untrusted = false;
    bool reference = false;
    for (const auto& message : *messages) {
        if (!message.is_object()) continue;
        auto content = message.find("content");
        if (content == message.end() || !content->is_string()) continue;
        const auto& text = content->get_ref<const std::string&>();
        untrusted = untrusted || text.find(kUntrustedMarker) != std::string::npos;
        reference = reference || text.find(kReferenceMarker) != std::string::npos;
    }
    // Both markers are needed, but they may come from different messages, since the flags carry
    // over between rounds.
    return untrusted && reference;
}

Json prompt_context(const store::SessionRecord& record) {
    const char* status;
    const char* reason;
    if (!record.llm_request) {
        status = "not_sent";
        reason = record.correction_decision && record.correction_decision->skipped ? "correction_skipped"
                                                                                   : "no_correction_request";
    } else if (request_includes_focused_text(*record.llm_request)) {
        status = "included_in_request";
        reason = "request_prepared";
    } else {
        status = "not_included_in_request";
        reason = "request_prepared_without_context";
    }
    return Json{{"eligibility_reason", eligibility_reason(record.context)}, {"reason", reason}, {"status", status}};
}

// Siblings of "prompt_context" survive; an earlier "prompt_context" is replaced.
void store_prompt_context(Json& context, Json prompt_context) {
    if (!context.is_object()) context = Json::object();
    Json& correction = object_member(object_member(context, "focused_text_diagnostics"), "correction");
    correction["prompt_context"] = std::move(prompt_context);
}

}  // namespace kivo::daemon::engine::context_collection
