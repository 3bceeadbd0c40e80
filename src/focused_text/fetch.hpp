#pragma once
// One exchange with the focused-text provider: connect, send nothing, read one
// line, all within 120 ms.

#include <chrono>
#include <string>

#include "focused_text/snapshot.hpp"
#include "runtime/runtime.hpp"

namespace kivo::focused_text {

// Bounds the delay a missing or hung provider can add to a paste.
inline constexpr std::chrono::milliseconds kFetchDeadline{120};

// Fetches one snapshot from the socket at `path`, usable or not. Only a
// socket of the effective user is connected to (a symbolic link is refused).
// Throws kivo::Error: "focused-text socket unavailable", "focused-text request
// timed out", the system's text of a failed connect or read, and the faults
// of read_response().
runtime::Awaitable<Snapshot> fetch_snapshot_at(std::string path);

// The same at socket_path().
runtime::Awaitable<Snapshot> fetch_snapshot();

}  // namespace kivo::focused_text
