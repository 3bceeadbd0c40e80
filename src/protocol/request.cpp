#include "protocol/request.hpp"

#include <array>
#include <utility>

#include "core/error.hpp"
#include "core/record_fields.hpp"
#include "core/unicode.hpp"

namespace kivo::protocol {

namespace {

constexpr std::array<std::string_view, kActionCount> kActionNames = {
    "status",
    "prepare-restart",
    "abort-restart",
    "reload-config",
    "reload-keys",
    "toggle",
    "press",
    "release",
    "super-release",
    "start",
    "execute-start",
    "execute-press",
    "stop",
    "cancel",
    "recover",
    "dismiss",
    "execution-open",
    "execution-undo",
    "execution-dismiss",
    "dictionary-accept",
    "dictionary-reject",
    "dictionary-discard",
    "submit-continue",
    "submit-stop",
    "paste",
    "copy",
    "copy-last-transcription",
    "last-transcription-available",
    "recent-dictations",
    "copy-dictation",
    "test-start",
    "test-stop",
    "replay",
};

constexpr std::array<std::pair<std::string_view, std::string_view>, kPhaseCount> kPhaseNames = {{
    {"idle", "Idle"},
    {"recording", "Recording"},
    {"testing", "Testing"},
    {"transcribing", "Transcribing"},
    {"correcting", "Correcting"},
    {"planning", "Planning"},
    {"executing", "Executing"},
    {"execution_done", "ExecutionDone"},
    {"fallback", "Fallback"},
    {"flagged", "Flagged"},
    {"pasted_without_correction", "PastedWithoutCorrection"},
    {"no_paste_target", "NoPasteTarget"},
    {"pasting", "Pasting"},
    {"held", "Held"},
    {"error", "Error"},
}};

// `detail` names the fault as the other readers of records do
// ("missing field `action`", "action: unknown variant `Start`").
[[noreturn]] void unreadable(std::string detail) { throw Error("invalid request", {std::move(detail)}); }

Action read_action(const Json& value) {
    if (value.is_string()) {
        const auto& name = value.get_ref<const std::string&>();
        if (auto a = action_from_str(name)) return *a;
        unreadable("action: unknown variant `" + name + "`");
    }
    // The enumeration's tagged form: {"press": null}.
    if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        if (auto a = action_from_str(value.begin().key())) return *a;
        unreadable("action: unknown variant `" + value.begin().key() + "`");
    }
    unreadable("action: invalid type: " + std::string(fields::kind_name(value)) + ", expected a string");
}

std::optional<std::string> read_optional_string(const Json& value, const char* key) {
    if (value.is_null()) return std::nullopt;
    if (!value.is_string())
        unreadable(std::string(key) + ": invalid type: " + std::string(fields::kind_name(value)) +
                   ", expected a string or null");
    return value.get<std::string>();
}

bool valid_item_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (unsigned char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::string_view as_str(Action action) { return kActionNames[static_cast<std::size_t>(action)]; }

std::optional<Action> action_from_str(std::string_view name) {
    for (std::size_t i = 0; i < kActionNames.size(); ++i)
        if (kActionNames[i] == name) return static_cast<Action>(i);
    return std::nullopt;
}

bool is_item_action(Action a) {
    switch (a) {
        case Action::ExecutionOpen:
        case Action::ExecutionUndo:
        case Action::ExecutionDismiss:
        case Action::DictionaryAccept:
        case Action::DictionaryReject:
        case Action::DictionaryDiscard:
        case Action::CopyDictation:
            return true;
        default:
            return false;
    }
}

bool is_session_starting(Action a) {
    switch (a) {
        case Action::Toggle:
        case Action::Press:
        case Action::Start:
        case Action::ExecuteStart:
        case Action::ExecutePress:
        case Action::TestStart:
        case Action::Replay:
            return true;
        default:
            return false;
    }
}

bool is_browser_action(Action a) {
    switch (a) {
        case Action::Start:
        case Action::Stop:
        case Action::Cancel:
        case Action::Recover:
        case Action::DictionaryAccept:
        case Action::DictionaryReject:
        case Action::DictionaryDiscard:
        case Action::SubmitContinue:
        case Action::SubmitStop:
        case Action::Paste:
        case Action::Copy:
        case Action::CopyLastTranscription:
        case Action::TestStart:
        case Action::TestStop:
            return true;
        default:
            return false;
    }
}

std::string_view wire_name(Phase phase) { return kPhaseNames[static_cast<std::size_t>(phase)].first; }
std::string_view log_name(Phase phase) { return kPhaseNames[static_cast<std::size_t>(phase)].second; }

std::optional<Phase> phase_from_str(std::string_view wire) {
    for (std::size_t i = 0; i < kPhaseNames.size(); ++i)
        if (kPhaseNames[i].first == wire) return static_cast<Phase>(i);
    return std::nullopt;
}

Request Request::parse(std::string_view text) {
    auto document = try_parse_json(text, DuplicateKeys::Refuse);
    if (!document) unreadable("not one JSON value");
    return from_json(*document);
}

Request Request::from_json(const Json& document) {
    Request request;
    if (document.is_object()) {
        bool has_action = false;
        for (auto it = document.begin(); it != document.end(); ++it) {
            const auto& key = it.key();
            if (key == "action") {
                request.action = read_action(it.value());
                has_action = true;
            } else if (key == "path") {
                if (auto p = read_optional_string(it.value(), "path")) request.path = std::filesystem::path(*p);
            } else if (key == "session_id") {
                request.session_id = read_optional_string(it.value(), "session_id");
            } else {
                unreadable("unknown field `" + key + "`");
            }
        }
        if (!has_action) unreadable("missing field `action`");
        return request;
    }
    if (document.is_array()) {
        if (document.empty() || document.size() > 3)
            unreadable("invalid length " + std::to_string(document.size()) + ", expected 1 to 3 elements");
        request.action = read_action(document[0]);
        if (document.size() > 1)
            if (auto p = read_optional_string(document[1], "path")) request.path = std::filesystem::path(*p);
        if (document.size() > 2) request.session_id = read_optional_string(document[2], "session_id");
        return request;
    }
    unreadable("invalid type: " + std::string(fields::kind_name(document)) + ", expected an object or an array");
}

std::string Request::to_json_text() const {
    OrderedJson out;
    out["action"] = std::string(as_str(action));
    if (path) {
        const auto& text = path->native();
        if (!unicode::is_valid_utf8(text)) throw Error("replay path is not valid UTF-8");
        out["path"] = text;
    } else {
        out["path"] = nullptr;
    }
    out["session_id"] = session_id ? OrderedJson(*session_id) : OrderedJson(nullptr);
    return dump_compact(out);
}

void Request::validate() const {
    if ((action == Action::Replay) != path.has_value())
        throw Error("Only replay commands accept and require a WAV path");
    if (is_item_action(action)) {
        if (!session_id) throw Error("Only item commands accept and require an item ID");
        if (!valid_item_id(*session_id)) throw Error("Invalid item ID");
        return;
    }
    if (session_id) throw Error("Only item commands accept and require an item ID");
}

}  // namespace kivo::protocol
