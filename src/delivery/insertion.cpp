/*
 * Fits text to the focused field and builds the records of what was delivered, in the session
 * context and as a separate entry for a repeated delivery.
 */
#include "delivery/insertion.hpp"

#include "focused_text/formatting.hpp"
#include "focused_text/snapshot.hpp"

namespace kivo::delivery {

std::string fit_insertion(std::string_view text, const Json& report) {
    auto field = focused_text::Snapshot::from_context(Json{{"focused_text", report}});
    // Without a usable snapshot the text is returned unchanged, so a bad report does not stop a
    // delivery.
    return field ? focused_text::format_insertion(text, *field) : std::string(text);
}

void record_insertion(Json& session_context, const Json& report, std::string_view delivered) {
    // A context that is not an object is replaced by an empty one, losing its old value.
    if (!session_context.is_object()) session_context = Json::object();
    session_context["focused_text_delivery"] = report;
    session_context["delivered_text"] = delivered;
}

Json redelivery_entry(std::string_view delivered, std::string timestamp) {
    return Json{{"delivered_text", delivered}, {"status", "attempted"}, {"timestamp", std::move(timestamp)}};
}

}  // namespace kivo::delivery
