#pragma once
// Where a session stands, and how it ended: the status its record and the
// history keep, under the wire names of one table (session_status.cpp).

#include <optional>
#include <string_view>

namespace kivo::protocol {

enum class SessionStatus {
    // Under way.
    Created,
    Recording,
    Transcribing,
    Correcting,
    Planning,
    Executing,
    Composing,
    // A dictation's end.
    OutputAttempted,
    Held,
    Incomplete,
    Fallback,
    Empty,
    Cancelled,
    Error,
    Interrupted,  // the daemon stopped during the session
    // A voice action's end.
    ExecutionHeld,
    ExecutionNoAction,
    ExecutionDone,
    ExecutionError,
    // A spoken command in place of text.
    FlagCommand,
    ReviewCommand,
    ReviewMessage,
    HistoryCommand,
    SettingsCommand,
    FeedbackCommand,
};
inline constexpr int kSessionStatusCount = static_cast<int>(SessionStatus::FeedbackCommand) + 1;

// The wire name ("output_attempted").
std::string_view wire_name(SessionStatus status);

// The status of a wire name; nullopt for any other text.
std::optional<SessionStatus> session_status_from_str(std::string_view name);

// Whether the status is a spoken command's, which leaves no text behind.
bool is_command(SessionStatus status);

}  // namespace kivo::protocol
