#pragma once
// The port's report on the focused text field: the snapshot itself, or why
// there is none, in a word the engine and the session diagnostics can keep.

#include <string_view>

#include "core/json.hpp"
#include "runtime/runtime.hpp"

namespace kivo::desktop_port {

// "request_timed_out", "socket_unavailable", "unsupported_schema",
// "invalid_snapshot", "invalid_response" or "unavailable", chosen from the
// outermost message of a failed fetch.
std::string_view focused_text_failure_reason(std::string_view message);

// Fetches the snapshot at the provider's socket: its 13 keys, or
// {"reason": <reason>, "status": "unavailable"}. Throws only when the caller
// is cancelled.
runtime::Awaitable<Json> focused_text_report();

}  // namespace kivo::desktop_port
