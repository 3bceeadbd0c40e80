/*
 * Turns the live status record into the JSON object its readers receive. Status::initial sets only
 * the credential state and leaves the other fields at their declared defaults, while to_json
 * writes one flat object from whatever the record holds at that moment.
 */
#include "daemon/status.hpp"

#include <charconv>
#include <cstdlib>

namespace kivo::daemon {

namespace {
template <class T>
Json or_null(const std::optional<T>& v) {
    // Both branches are built as Json so the conditional has a single type. Only absence becomes
    // null: a present but empty string stays "".
    return v ? Json(*v) : Json(nullptr);
}
// The shortest decimal form of the 32-bit level, so 0.3 is published as 0.3
// and not as the double nearest to the float (0.30000001192092896).
double published_level(float level) {
    char text[32];
    // to_chars writes no terminator and strtod needs one, so the range ends one byte early to
    // leave room for it.
    auto end = std::to_chars(text, text + sizeof text - 1, level).ptr;
    *end = '\0';
    return std::strtod(text, nullptr);
}

}  // namespace

Status Status::initial(credentials::KeyStatus keys) {
    Status s;
    s.keys = keys;
    return s;
}

Json Status::to_json() const {
    Json out = Json::object();
    out["confidence_paste_until_ms"] = confidence_paste_until_ms;
    out["config_error"] = or_null(config_error);
    out["continue_after"] = continue_after;
    out["dictation_shortcut"] = or_null(dictation_shortcut);
    out["dictionary_suggestion"] = or_null(dictionary_suggestion);
    out["elapsed_ms"] = elapsed_ms;
    out["execution_feedback"] = or_null(execution_feedback);
    out["execution_shortcut"] = or_null(execution_shortcut);
    out["keys"] = keys.to_json();
    out["level"] = published_level(level);
    out["message"] = or_null(message);
    out["mode"] = protocol::to_json(mode);
    out["overlay_preview_enabled"] = overlay_preview_enabled;
    out["overlay_shortcuts_enabled"] = overlay_shortcuts_enabled;
    out["partial_text"] = or_null(partial_text);
    out["pending_text"] = or_null(pending_text);
    out["phase"] = protocol::to_json(phase);
    out["session_id"] = or_null(session_id);
    out["theme"] = theme ? theme->to_json() : Json(nullptr);
    return out;
}

}  // namespace kivo::daemon
