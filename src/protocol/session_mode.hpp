#pragma once
// The kind of a session: an ordinary dictation or a voice action.

#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace kivo::protocol {

enum class SessionMode {
    Dictation,  // the default: text delivered into an application
    Execution,  // a voice action: speech planned into actions
};

// The wire name, "dictation" or "execution".
std::string_view to_string(SessionMode mode);

// Reads the wire name, or the tagged one-key form {"dictation": null}.
// nullopt for any other value.
std::optional<SessionMode> session_mode_from_json(const Json& value);

inline Json to_json(SessionMode mode) { return Json(std::string(to_string(mode))); }

}  // namespace kivo::protocol
