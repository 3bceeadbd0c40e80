#pragma once
// The focused-window context recorded when a capture starts: which window the
// dictation is meant for, whether it is one of the program's own review or
// composer windows, and, when asked, the focused text field around the caret
// as the accessibility bus reports it.

#include <chrono>
#include <cstdint>

#include "core/json.hpp"
#include "runtime/runtime.hpp"

namespace kivo::desktop {

// Never fails: a window that cannot be read gives {"available": false,
// "enabled": <flag>}; otherwise {"accessible", "address", "class",
// "composer_id", "enabled", "review_id", "title"}. The probe runs only when
// `accessibility` is set.
// The probe's time limit; it is killed then.
inline constexpr std::chrono::milliseconds kProbeLimit{300};

runtime::Awaitable<Json> context(bool accessibility, std::chrono::milliseconds probe_limit = kProbeLimit);

// The accessibility object for the window's process: what the probe printed
// when it is a JSON object, else {"available": false, "reason":
// "Accessibility unavailable"}.
runtime::Awaitable<Json> accessible_context(std::uint64_t pid, std::chrono::milliseconds limit = kProbeLimit);

// The probe program, run as `python3 -c <program> <pid>`.
extern const char* const kAccessibilityProbe;

}  // namespace kivo::desktop
