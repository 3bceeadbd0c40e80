#pragma once
// The HTTP/1.1 server of the web interface on its loopback listener: each
// connection a task, kept alive between requests; the client's account
// checked before anything is read; the head read under its limits, then the
// frame's plan (guard, route, body) carried out, and the route run as a task
// that ends when the client leaves.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "core/fd.hpp"
#include "http/guard.hpp"
#include "http/router.hpp"
#include "runtime/task.hpp"

namespace kivo::http {

struct ServerLimits {
    // The largest head; larger ones are answered 431 (other loopback
    // services' cookies count towards it).
    std::size_t head_bytes = 65536;
    // The head must be complete this long after its first byte (after the
    // connection was taken, for the first request); else the connection
    // closes without an answer.
    runtime::Duration head = std::chrono::seconds(10);
    // Wait for the next request on a kept connection.
    runtime::Duration idle = std::chrono::seconds(60);
    // The body must be complete this long after the head.
    runtime::Duration body = std::chrono::seconds(10);
    runtime::Duration write = std::chrono::seconds(30);
    // After an answer that ends the connection, input is read and dropped for
    // this long, so that the client reads the answer instead of a reset.
    runtime::Duration drain = std::chrono::seconds(1);
    // How long a route whose client left may take to end once aborted.
    runtime::Duration route_end = std::chrono::seconds(2);
};

struct ServerOptions {
    GuardConfig guard;
    // The account every client's socket must belong to.
    uid_t user = 0;
    ServerLimits limits;
};

// Serves `router` on `listener` until aborted, each connection a task of
// `connections` (runtime::accept_loop); ends by throwing only when accepting
// fails for good.
runtime::Awaitable<void> serve(runtime::TaskScope& connections, UniqueFd listener,
                               std::shared_ptr<const Router> router, ServerOptions options);

}  // namespace kivo::http
