#pragma once
// The socket command server on <runtime dir>/kivo.sock: one request line in,
// one reply line out, per connection.

#include <filesystem>
#include <string>

#include "core/fd.hpp"
#include "daemon/app.hpp"
#include "runtime/task.hpp"

namespace kivo::daemon::ipc {

inline constexpr std::size_t kMaxRequestLine = 8192;

// Serves connections on `listener` until the task is aborted or accepting
// fails for good (runtime::accept_loop: a shortage of descriptors or memory
// only pauses it). Each connection is a task of `connections`, which outlives
// the server: aborting the server stops new connections only, and the
// requests already taken are answered.
runtime::Awaitable<void> serve(runtime::TaskScope& connections, UniqueFd listener, App app);

}  // namespace kivo::daemon::ipc
