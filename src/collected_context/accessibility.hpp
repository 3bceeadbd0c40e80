#pragma once
// The text the target application exposes on the AT-SPI accessibility bus:
// the visible text of its window and the focused field around the caret, read
// by a Python probe that the collection runs with `python3`.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "runtime/runtime.hpp"

namespace kivo::collected_context {

inline constexpr std::chrono::milliseconds kProbeLimit{500};

// The probe, run as `python3 -c <script> <pid> <title>`. It prints one line
// of JSON: {available: true, truncated, visible, visible_text_scope[,
// focused]}, or {available: false, reason[, sensitive: true]}.
extern const char* const kProbeScript;

// The collection's "accessibility" member for the window of process `pid`
// titled `title`. Never fails: a probe that gives nothing usable yields
// {duration_ms, reason: "accessibility unavailable", source: "at-spi",
// status: "unavailable", truncated: false}.
runtime::Awaitable<Json> accessibility(std::uint64_t pid, std::string title,
                                       std::chrono::milliseconds limit = kProbeLimit);

// The member built from what the probe printed (nothing: the run failed).
Json accessibility_member(const std::optional<std::string>& output, std::uint64_t duration_ms);

}  // namespace kivo::collected_context
