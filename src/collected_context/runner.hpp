#pragma once
// The outside programs of a screen-context collection (hyprctl, python3, grim,
// hunspell) all run through `run`: bounded in time and output, and reduced to
// their standard output or nothing. Callers never learn why a program failed;
// each turns nothing into reason words of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "runtime/runtime.hpp"

namespace kivo::collected_context {

// The path under which a program is started: the name itself, looked up in
// the service's PATH when the child is spawned.
std::string executable(std::string_view name);

// Runs `program args...` (no shell) with `input` on standard input (nullopt:
// the null device). The complete standard output, possibly empty, when the
// program exits with code 0 within `timeout` and writes at most `output_cap`
// bytes; nothing in every other case. Standard error is discarded. A child
// still running at the time-out, or when the awaiting task is aborted, is
// killed with its process group and reaped in the background.
runtime::Awaitable<std::optional<std::string>> run(std::string program, std::vector<std::string> args,
                                                   std::optional<std::string> input,
                                                   std::chrono::milliseconds timeout, std::size_t output_cap);

// Whole milliseconds of `elapsed`, rounded down; 0 for a negative span.
std::uint64_t whole_ms(runtime::Duration elapsed);
// Whole milliseconds since `started` on the monotonic clock.
std::uint64_t ms_since(runtime::TimePoint started);

// The document of a collection that stopped early:
// {captured_at, duration_ms, reason, status: "unavailable"}.
Json unavailable(std::string_view captured_at, runtime::TimePoint started, std::string_view reason);

// White-space runs folded to one space, the ends trimmed, at most
// `max_chars` characters kept (never cutting inside one).
std::string one_line(std::string_view text, std::size_t max_chars);

}  // namespace kivo::collected_context
