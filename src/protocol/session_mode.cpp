#include "protocol/session_mode.hpp"

namespace kivo::protocol {

std::string_view to_string(SessionMode mode) {
    return mode == SessionMode::Execution ? "execution" : "dictation";
}

namespace {
std::optional<SessionMode> from_name(std::string_view name) {
    if (name == "dictation") return SessionMode::Dictation;
    if (name == "execution") return SessionMode::Execution;
    return std::nullopt;
}
}  // namespace

std::optional<SessionMode> session_mode_from_json(const Json& value) {
    if (value.is_string()) return from_name(value.get_ref<const std::string&>());
    if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        return from_name(value.begin().key());
    }
    return std::nullopt;
}

}  // namespace kivo::protocol
