#pragma once
// The control request every client sends the daemon (socket, tray, browser):
// an action, an optional WAV path and an optional session id, plus the two
// closed enumerations shared through it, Action and Phase.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "protocol/session_mode.hpp"

namespace kivo::protocol {

enum class Action {
    Status,
    PrepareRestart,
    AbortRestart,
    ReloadConfig,
    ReloadKeys,
    Toggle,
    Press,
    Release,
    SuperRelease,
    Start,
    ExecuteStart,
    ExecutePress,
    Stop,
    Cancel,
    Recover,
    Dismiss,
    ExecutionOpen,
    ExecutionUndo,
    ExecutionDismiss,
    DictionaryAccept,
    DictionaryReject,
    DictionaryDiscard,
    SubmitContinue,
    SubmitStop,
    Paste,
    Copy,
    CopyLastTranscription,
    LastTranscriptionAvailable,
    RecentDictations,
    CopyDictation,
    TestStart,
    TestStop,
    Replay,
};
inline constexpr int kActionCount = 33;

// The kebab-case wire name.
std::string_view as_str(Action action);
// Exact, case-sensitive match of a wire name.
std::optional<Action> action_from_str(std::string_view name);

// Actions that carry a session id.
bool is_item_action(Action action);
// Refused by the engine while a restart is prepared.
bool is_session_starting(Action action);
// The only actions the web interface's action route accepts.
bool is_browser_action(Action action);

enum class Phase {
    Idle,
    Recording,
    Testing,
    Transcribing,
    Correcting,
    Planning,
    Executing,
    ExecutionDone,
    Fallback,
    Flagged,
    PastedWithoutCorrection,
    NoPasteTarget,
    Pasting,
    Held,
    Error,
};
inline constexpr int kPhaseCount = 15;

// snake_case, as published in the live status.
std::string_view wire_name(Phase phase);
// Type-style, as recorded in log events ("Idle", "PastedWithoutCorrection").
std::string_view log_name(Phase phase);
std::optional<Phase> phase_from_str(std::string_view wire);
inline Json to_json(Phase phase) { return Json(std::string(wire_name(phase))); }

struct Request {
    Action action = Action::Status;
    std::optional<std::filesystem::path> path;
    std::optional<std::string> session_id;

    // Reads one request from JSON text: an object with only "action", "path"
    // and "session_id" (no repeats), or the same values as an array of one to
    // three elements. Throws kivo::Error when the text is not one request.
    static Request parse(std::string_view text);
    // The same from a JSON value already read. The error's one cause names
    // the fault ("unknown field `x`", "action: unknown variant `Start`").
    static Request from_json(const Json& document);

    // The compact wire form: all three keys, in order, null when absent.
    // Throws kivo::Error for a path that is not valid UTF-8.
    std::string to_json_text() const;

    // Throws kivo::Error with one of the three refusal sentences.
    void validate() const;

    bool operator==(const Request&) const = default;
};

}  // namespace kivo::protocol
