#pragma once
// The live status: what the service is doing right now, as the status command,
// the overlay and the web interface see it.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "credentials/keys.hpp"
#include "protocol/request.hpp"
#include "protocol/session_mode.hpp"
#include "theme/palette.hpp"

namespace kivo::daemon {

struct Status {
    std::optional<theme::Palette> theme;        // the desktop palette, once resolved
    std::optional<Json> dictionary_suggestion;  // the first pending dictionary entry
    protocol::Phase phase = protocol::Phase::Idle;
    protocol::SessionMode mode = protocol::SessionMode::Dictation;
    std::optional<std::string> session_id;
    float level = 0;
    std::uint64_t elapsed_ms = 0;
    std::optional<std::string> message;
    std::optional<Json> execution_feedback;  // the voice-action result card
    std::optional<std::string> pending_text;
    std::optional<std::string> partial_text;
    bool continue_after = false;
    std::int64_t confidence_paste_until_ms = 0;
    bool overlay_preview_enabled = true;
    bool overlay_shortcuts_enabled = true;
    std::optional<std::string> dictation_shortcut;
    std::optional<std::string> execution_shortcut;
    credentials::KeyStatus keys;
    std::optional<std::string> config_error;

    // The value placed in the shared record at start-up.
    static Status initial(credentials::KeyStatus keys);

    // Every key present, absent values null; keys sorted (Json sorts).
    Json to_json() const;
};

}  // namespace kivo::daemon
