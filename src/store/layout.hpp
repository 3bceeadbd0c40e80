#pragma once
// The light list form of a stored session (the label document of its row).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "confidence/correction_decision.hpp"
#include "core/json.hpp"
#include "protocol/session_mode.hpp"

namespace kivo::store::layout {

struct LabelRecord {
    std::string id;
    protocol::SessionMode mode = protocol::SessionMode::Dictation;
    std::string created_at;
    std::string status;
    std::optional<std::string> raw_text;
    std::optional<std::string> corrected_text;
    std::optional<std::string> error;
    Json context;  // null when missing
    std::optional<Json> screen_vocabulary;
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
    std::optional<std::uint64_t> websocket_connect_ms;
    std::optional<std::uint64_t> first_partial_ms;
    std::optional<std::uint64_t> stt_after_stop_ms;
    bool bookmarked = false;
    std::optional<std::string> bookmark_comment;
    bool audio_retained = false;
    std::string stt_backend;
    std::optional<std::string> context_status;

    // No key is required; unknown keys are skipped. Throws kivo::Error.
    static LabelRecord from_json(const Json& value);
    // Exactly one JSON value; a repeated top-level key fails.
    static LabelRecord from_text(std::string_view text);

    // A dictation whose transcript may be copied when asked for by id.
    bool is_copyable_dictation() const;
    // Copyable, and not held as incomplete speech: may be offered again.
    bool is_eligible_dictation() const;
};

}  // namespace kivo::store::layout
