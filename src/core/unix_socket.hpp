#pragma once
// Unix stream sockets: the one place that binds and connects them. Plain
// POSIX calls only, so the small launcher can use it too.

#include <chrono>
#include <filesystem>

#include "core/fd.hpp"

namespace kivo::unix_socket {

// Connects a close-on-exec stream socket to the listener at `path` and
// returns it in blocking mode. A listener whose backlog is full (its owner
// stuck) refuses at once; the connection is retried until `limit` has passed,
// then fails with the system's text for ETIMEDOUT. Throws kivo::Error whose
// message is the system's error text (a path too long for a socket address:
// ENAMETOOLONG's).
UniqueFd connect(const std::filesystem::path& path, std::chrono::milliseconds limit);

// Binds a close-on-exec stream socket at `path` and listens on it. A file
// already at `path` is not removed. Throws kivo::Error whose message is the
// system's error text.
UniqueFd listen(const std::filesystem::path& path);

}  // namespace kivo::unix_socket
