/*
 * Creates session records and converts them to and from their JSON object form. Both to_json
 * overloads end in one function that writes the whole object, and from_json reads the same key
 * names back, so a key renamed or added in one has to change in the other too. The context is
 * filtered only on the way out: a record in memory still holds what filter_context removes, and
 * reading does not filter again.
 */
#include "store/session_record.hpp"

#include "core/error.hpp"
#include "core/timefmt.hpp"
#include "store/fields.hpp"

namespace kivo::store {

SessionRecord SessionRecord::create(std::string id, config::Settings settings, Json context) {
    SessionRecord r;
    // The id is taken as given; save_session_record checks its form before anything is stored.
    r.id = std::move(id);
    r.created_at = now_rfc3339();
    r.status = "created";
    r.delivery = "not_attempted";
    r.context = std::move(context);
    r.settings = std::move(settings);
    return r;
}

Json filter_context(Json context) {
    if (!context.is_object()) return context;
    for (auto it = context.begin(); it != context.end();) {
        const std::string& key = it.key();
        // rfind with position 0 can match only at the start, so this is a prefix test:
        // "focused_text_before" is removed, while "my_focused_text" stays. Nested objects are not
        // searched.
        if (key.rfind("focused_text", 0) == 0 || key == "edit_observation") {
            // erase returns the element after the removed one, so only the other branch advances.
            // `key` refers into the erased member and must not be used after this.
            it = context.erase(it);
        } else {
            ++it;
        }
    }
    return context;
}

namespace {

template <class T>
Json or_null(const std::optional<T>& v) {
    // An absent value becomes an explicit null, so the set of keys in the output does not depend
    // on how far the session got.
    return v ? Json(*v) : Json();
}

}  // namespace

Json SessionRecord::to_json() const { return to_json(settings.to_json()); }

// `settings_value` is written as it stands. save_session_record uses this to send a small object
// in place of the whole snapshot when the row already exists.
Json SessionRecord::to_json(Json settings_value) const {
    Json out = Json::object();
    out["schema_version"] = schema_version;
    out["id"] = id;
    out["mode"] = protocol::to_json(mode);
    out["execution_plan"] = or_null(execution_plan);
    out["execution_result"] = or_null(execution_result);
    out["created_at"] = created_at;
    out["status"] = status;
    out["raw_text"] = or_null(raw_text);
    out["corrected_text"] = or_null(corrected_text);
    out["error"] = or_null(error);
    out["context"] = filter_context(context);
    out["collected_context"] = or_null(collected_context);
    out["screen_vocabulary"] = or_null(screen_vocabulary);
    out["settings"] = std::move(settings_value);
    out["duration_ms"] = duration_ms;
    out["stt_ms"] = or_null(stt_ms);
    out["correction_ms"] = or_null(correction_ms);
    // The decision has its own to_json, so it is converted here and does not go through or_null.
    out["correction_decision"] = correction_decision ? Json(correction_decision->to_json()) : Json();
    out["capture_start_ms"] = or_null(capture_start_ms);
    out["finalize_ms"] = or_null(finalize_ms);
    out["paste_ms"] = or_null(paste_ms);
    out["stop_to_output_ms"] = or_null(stop_to_output_ms);
    out["stop_to_ready_ms"] = or_null(stop_to_ready_ms);
    out["delivery"] = delivery;
    out["stt_metadata"] = or_null(stt_metadata);
    out["llm_request"] = or_null(llm_request);
    out["llm_response"] = or_null(llm_response);
    out["websocket_connect_ms"] = or_null(websocket_connect_ms);
    out["first_partial_ms"] = or_null(first_partial_ms);
    out["stt_after_stop_ms"] = or_null(stt_after_stop_ms);
    out["bookmarked"] = bookmarked;
    out["bookmark_comment"] = or_null(bookmark_comment);
    out["audio_retained"] = audio_retained;
    return out;
}

SessionRecord SessionRecord::from_json(const Json& v) {
    using namespace fields;
    expect_object(v, "struct SessionRecord");
    SessionRecord r;
    // The fallback 2 equals the member's default initialiser; the two have to move together.
    r.schema_version = u32_or(v, "schema_version", 2);
    r.id = required_string(v, "id");
    r.mode = mode_or_dictation(v, "mode");
    r.execution_plan = optional_json(v, "execution_plan");
    r.execution_result = optional_json(v, "execution_result");
    r.created_at = required_string(v, "created_at");
    r.status = required_string(v, "status");
    r.raw_text = optional_string(v, "raw_text");
    r.corrected_text = optional_string(v, "corrected_text");
    r.error = optional_string(v, "error");
    // Only an absent key is an error. The value may be of another type than object, since
    // filter_context passes such values through unchanged.
    const Json* context = find(v, "context");
    if (!context) throw Error("missing field `context`");
    r.context = *context;
    r.collected_context = optional_json(v, "collected_context");
    r.screen_vocabulary = optional_json(v, "screen_vocabulary");
    const Json* settings = find(v, "settings");
    if (!settings) throw Error("missing field `settings`");
    r.settings = config::Settings::from_json(*settings);
    r.duration_ms = required_u64(v, "duration_ms");
    r.stt_ms = optional_u64(v, "stt_ms");
    r.correction_ms = optional_u64(v, "correction_ms");
    // An absent key and a null both leave the optional empty, which matches the null that to_json
    // writes for it.
    if (const Json* d = find(v, "correction_decision"); d && !d->is_null()) {
        r.correction_decision = confidence::CorrectionDecision::from_json(*d);
    }
    r.capture_start_ms = optional_u64(v, "capture_start_ms");
    r.finalize_ms = optional_u64(v, "finalize_ms");
    r.paste_ms = optional_u64(v, "paste_ms");
    r.stop_to_output_ms = optional_u64(v, "stop_to_output_ms");
    r.stop_to_ready_ms = optional_u64(v, "stop_to_ready_ms");
    r.delivery = required_string(v, "delivery");
    r.stt_metadata = optional_json(v, "stt_metadata");
    r.llm_request = optional_json(v, "llm_request");
    r.llm_response = optional_json(v, "llm_response");
    r.websocket_connect_ms = optional_u64(v, "websocket_connect_ms");
    r.first_partial_ms = optional_u64(v, "first_partial_ms");
    r.stt_after_stop_ms = optional_u64(v, "stt_after_stop_ms");
    r.bookmarked = bool_or(v, "bookmarked", false);
    r.bookmark_comment = optional_string(v, "bookmark_comment");
    r.audio_retained = required_bool(v, "audio_retained");
    return r;
}

SessionRecord SessionRecord::from_json_text(std::string_view text) {
    return from_json(fields::parse_record_text(text, {"correction_decision"}));
}

}  // namespace kivo::store
