#pragma once
// Per-session timing rows: built from a finished session, appended to the
// `performance` table, listed newest first. They carry no dictated text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "confidence/correction_decision.hpp"
#include "config/paths.hpp"
#include "core/json.hpp"
#include "store/database.hpp"
#include "store/session_record.hpp"

namespace kivo::store {

struct PerformanceRecord {
    std::uint32_t schema_version = 1;
    std::string session_id;
    std::string timestamp;
    std::string app_version;
    std::optional<std::string> build_revision;
    std::string capture_mode;
    std::optional<std::uint64_t> audio_duration_ms;
    std::string stt_backend;
    std::optional<std::uint64_t> websocket_connect_ms;
    std::optional<std::uint64_t> first_partial_ms;
    std::optional<std::uint64_t> stt_after_stop_ms;
    std::string stt_model;
    std::optional<std::string> stt_mode;
    std::string llm_model;
    std::string correction_reasoning;
    std::string outcome;
    std::string delivery;
    std::optional<std::uint64_t> capture_start_ms;
    std::optional<std::uint64_t> finalize_ms;
    std::optional<std::uint64_t> stt_ms;
    std::optional<std::uint64_t> correction_ms;
    std::optional<confidence::CorrectionDecision> correction_decision;
    std::optional<std::uint64_t> paste_ms;
    std::optional<std::uint64_t> stop_to_ready_ms;
    std::optional<std::uint64_t> stop_to_output_ms;

    // `capture_mode`: "warm", "cold", "replay" or "conversation".
    static PerformanceRecord from_session(const SessionRecord& session, std::string capture_mode);

    // The 25 keys in declared order, absent values as null.
    OrderedJson to_json() const;
    // One JSON object; a repeated key, a wrong type or a missing required key
    // fails. Unknown keys are dropped.
    static PerformanceRecord from_json(const Json& value);
    static PerformanceRecord from_text(std::string_view text);
};

// The reading default of `stt_backend`: rows written before the key existed.
std::string default_backend();

void append_performance_record(database::Handle history, const PerformanceRecord& record);
std::vector<PerformanceRecord> list_performance_records(database::Handle history, std::uint64_t limit);

}  // namespace kivo::store
