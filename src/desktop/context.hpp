#pragma once
// The focused-window context recorded when a capture starts: which window the
// dictation is meant for, whether it is one of the program's own review or
// composer windows, and, when asked, the focused text field around the caret
// as the accessibility bus reports it.

#include <cstdint>

#include "core/json.hpp"
#include "runtime/runtime.hpp"

namespace kivo::desktop {

// Never fails: a window that cannot be read gives {"available": false,
// "enabled": <flag>}; otherwise {"accessible", "address", "class",
// "composer_id", "enabled", "review_id", "title"}. The probe runs only when
// `accessibility` is set.
runtime::Awaitable<Json> context(bool accessibility);

// The accessibility object for the window's process: what the probe printed
// when it is a JSON object, else {"available": false, "reason":
// "Accessibility unavailable"}. The probe gets 300 ms and is killed then.
runtime::Awaitable<Json> accessible_context(std::uint64_t pid);

// The probe program, run as `python3 -c <program> <pid>`.
extern const char* const kAccessibilityProbe;

}  // namespace kivo::desktop
