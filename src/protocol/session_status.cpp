#include "protocol/session_status.hpp"

#include <utility>

namespace kivo::protocol {

namespace {

constexpr std::pair<SessionStatus, std::string_view> kNames[] = {
    {SessionStatus::Created, "created"},
    {SessionStatus::Recording, "recording"},
    {SessionStatus::Transcribing, "transcribing"},
    {SessionStatus::Correcting, "correcting"},
    {SessionStatus::Planning, "planning"},
    {SessionStatus::Executing, "executing"},
    {SessionStatus::Composing, "composing"},
    {SessionStatus::OutputAttempted, "output_attempted"},
    {SessionStatus::Held, "held"},
    {SessionStatus::Incomplete, "incomplete"},
    {SessionStatus::Fallback, "fallback"},
    {SessionStatus::Empty, "empty"},
    {SessionStatus::Cancelled, "cancelled"},
    {SessionStatus::Error, "error"},
    {SessionStatus::Interrupted, "interrupted"},
    {SessionStatus::ExecutionHeld, "execution_held"},
    {SessionStatus::ExecutionNoAction, "execution_no_action"},
    {SessionStatus::ExecutionDone, "execution_done"},
    {SessionStatus::ExecutionError, "execution_error"},
    {SessionStatus::FlagCommand, "flag_command"},
    {SessionStatus::ReviewCommand, "review_command"},
    {SessionStatus::ReviewMessage, "review_message"},
    {SessionStatus::HistoryCommand, "history_command"},
    {SessionStatus::SettingsCommand, "settings_command"},
    {SessionStatus::FeedbackCommand, "feedback_command"},
};

}  // namespace

std::string_view wire_name(SessionStatus status) {
    for (const auto& [value, name] : kNames)
        if (value == status) return name;
    return {};
}

std::optional<SessionStatus> session_status_from_str(std::string_view name) {
    for (const auto& [value, wire] : kNames)
        if (wire == name) return value;
    return std::nullopt;
}

bool is_command(SessionStatus status) {
    return status >= SessionStatus::FlagCommand && status <= SessionStatus::FeedbackCommand;
}

}  // namespace kivo::protocol
