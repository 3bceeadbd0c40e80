#pragma once
// The full record of one session, as the history stores it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "confidence/correction_decision.hpp"
#include "config/settings.hpp"
#include "core/json.hpp"
#include "protocol/session_mode.hpp"

namespace kivo::store {

struct SessionRecord {
    std::uint32_t schema_version = 2;
    std::string id;
    protocol::SessionMode mode = protocol::SessionMode::Dictation;
    std::optional<Json> execution_plan;
    std::optional<Json> execution_result;
    std::string created_at;
    std::string status;
    std::optional<std::string> raw_text;
    std::optional<std::string> corrected_text;
    std::optional<std::string> error;
    Json context;
    std::optional<Json> collected_context;
    std::optional<Json> screen_vocabulary;
    config::Settings settings;
    std::uint64_t duration_ms = 0;
    std::optional<std::uint64_t> stt_ms;
    std::optional<std::uint64_t> correction_ms;
    std::optional<confidence::CorrectionDecision> correction_decision;
    std::optional<std::uint64_t> capture_start_ms;
    std::optional<std::uint64_t> finalize_ms;
    std::optional<std::uint64_t> paste_ms;
    std::optional<std::uint64_t> stop_to_output_ms;
    std::optional<std::uint64_t> stop_to_ready_ms;
    std::string delivery;
    std::optional<Json> stt_metadata;
    std::optional<Json> llm_request;
    std::optional<Json> llm_response;
    std::optional<std::uint64_t> websocket_connect_ms;
    std::optional<std::uint64_t> first_partial_ms;
    std::optional<std::uint64_t> stt_after_stop_ms;
    bool bookmarked = false;
    std::optional<std::string> bookmark_comment;
    bool audio_retained = false;

    // A new session: status "created", delivery "not_attempted", created now.
    static SessionRecord create(std::string id, config::Settings settings, Json context);

    // The 33 keys (absent values as null), with the focused field's text and
    // the edit observation removed from `context`.
    Json to_json() const;
    // The same with `settings_value` in place of the settings snapshot.
    Json to_json(Json settings_value) const;

    // Reads the object form; unknown keys are skipped. Throws kivo::Error with
    // the reader's message ("missing field `id`", "duplicate field `id`", ...).
    static SessionRecord from_json(const Json& value);
    static SessionRecord from_json_text(std::string_view text);
};

// The context as it may be stored: without every top-level member whose key
// begins with "focused_text" and without "edit_observation". Values other than
// objects are returned unchanged.
Json filter_context(Json context);

// The seven members kept in the details document.
inline constexpr const char* kDetailKeys[] = {
    "settings",     "execution_plan", "execution_result", "collected_context",
    "stt_metadata", "llm_request",    "llm_response",
};

}  // namespace kivo::store
