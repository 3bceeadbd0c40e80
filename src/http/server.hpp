#pragma once
// The HTTP/1.1 server of the web interface on its loopback listener: each
// connection a task, kept alive between requests; the client's account
// checked as the connection is taken (another account's closed at once), and
// the connections served at once capped (the longest idle closed to make
// room); the head read under its limits, then
// the frame's plan (guard, route, body) carried out, and the route run as a task
// that ends when the client leaves.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
    // What a body may bring beyond the route's limit: chunk sizes, chunk
    // extensions and the trailer. More, and the request is refused (413).
    std::size_t framing_bytes = 16384;
    // Connections served at once. Far below the descriptor limit (the daemon
    // raises it to the hard limit, 1,024 at the very least), so that the
    // control socket, the history and the programs the daemon starts always
    // find descriptors. One more takes the place of the connection that has
    // waited longest for its next request (closed then), so that kept-alive
    // connections cannot hold every slot; with none waiting, it is answered
    // 503 and closed at once.
    std::size_t connections = 256;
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

// What the server makes of `wire`, all that one client sends on one
// connection, without a socket: the status of each answer in turn, up to the
// one that ends the connection, with the same parser settings, frame and
// body bounds as a connection (routes are not run: a request that reaches
// its route counts as 200). For the fuzz target of the request framing.
std::vector<unsigned> frame_statuses(std::string_view wire, const Router& router, const ServerOptions& options);

}  // namespace kivo::http
