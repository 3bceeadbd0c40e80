#pragma once
// correction-late-telemetry.jsonl: one line per language-model correction that
// finished after its session had stopped waiting for it.

#include <cstdint>
#include <optional>
#include <string>

#include "config/paths.hpp"
#include "core/json.hpp"

namespace kivo::store {

struct CorrectionLateTelemetry {
    std::uint32_t schema_version = 1;
    std::string session_id;
    std::string timestamp;
    std::uint64_t ui_timeout_ms = 0;
    std::uint64_t completed_ms = 0;
    std::uint64_t late_by_ms = 0;
    std::string outcome;
    std::optional<std::uint16_t> http_status;  // left out of the line when absent

    OrderedJson to_json() const;
};

inline constexpr const char* kLateTelemetryFile = "correction-late-telemetry.jsonl";

// Appends one line (mode 0600 on every open, a torn last line closed off first,
// data synced). Throws kivo::Error with a fixed sentence per failing step.
void append_correction_late_telemetry(const config::Paths& paths, const CorrectionLateTelemetry& record);

}  // namespace kivo::store
