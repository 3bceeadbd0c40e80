#pragma once
// The socket command server on <runtime dir>/kivo.sock: one request line in,
// one reply line out, per connection.

#include <filesystem>
#include <string>

#include "core/fd.hpp"
#include "daemon/app.hpp"

namespace kivo::daemon::ipc {

inline constexpr std::size_t kMaxRequestLine = 8192;

// Serves connections on `listener` until the task is aborted or accepting
// keeps failing. Transient accept failures (descriptor or memory shortage, a
// connection aborted before it was taken) are logged and retried after a short
// pause; the task ends only when failures persist.
runtime::Awaitable<void> serve(UniqueFd listener, App app);

}  // namespace kivo::daemon::ipc
