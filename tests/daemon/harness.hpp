#pragma once
// An in-process daemon core for tests: real Unix socket, real runtime, a
// chosen engine body.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "core/error.hpp"
#include "core/unix_socket.hpp"
#include "daemon/app.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/ipc.hpp"
#include "daemon/run.hpp"
#include "runtime/task.hpp"
#include "support/support.hpp"
#include "engine_inbox.hpp"

namespace kivo::daemon::testing {

namespace rt = kivo::runtime;

// Every task runs in one scope, closed before the runtime stops. The engine
// body is kept for the life of the harness: a capturing coroutine lambda's
// frame refers to the lambda object, which must outlive the task.
struct CoreHarness {
    explicit CoreHarness(engine::EngineBody body = engine::run, Limits limits = {})
        : paths(config::Paths::discover()),
          channel(engine_channel()),
          app(App::create(paths, config::Settings::defaults(), credentials::Keys{}, std::move(channel.first), 0)),
          engine_body(std::move(body)) {
        app.limits = limits;
        socket_path = paths.runtime_dir / "kivo.sock";
        serve();
        if (engine_body)
            engine = tasks.spawn(engine_body(app, std::move(channel.second), true));
        // Without a body the receiver stays in `channel`: an engine that never takes a message.
    }
    ~CoreHarness() {
        runtime.block_on(tasks.close(std::chrono::seconds(10)));
        runtime.shutdown();
    }

    // (Re)starts the socket server with the harness's current `app`.
    void serve() {
        if (server.valid()) {
            runtime.block_on([](rt::Task<void>& server) -> rt::Awaitable<void> {
                server.abort();
                co_await server.wait();
            }(server));
            std::filesystem::remove(socket_path);
        }
        server = tasks.spawn(ipc::serve(tasks, unix_socket::listen(socket_path), app));
    }

    test::TempHome home;
    rt::Runtime runtime{kRuntimeThreads};  // as many workers as the daemon has
    rt::TaskScope tasks{runtime.executor()};
    config::Paths paths;
    std::pair<EngineSender, EngineReceiver> channel;
    App app;
    engine::EngineBody engine_body;
    std::filesystem::path socket_path;
    rt::Task<void> server;
    rt::Task<void> engine;
};

inline int connect_unix(const std::filesystem::path& path) {
    try {
        return unix_socket::connect(path, std::chrono::seconds(10)).release();
    } catch (const Error&) {
        return -1;
    }
}

inline void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(std::size_t(n));
    }
}

// Everything the server sends until it closes (or `timeout_ms` passes).
inline std::string read_to_end(int fd, int timeout_ms = 10000) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) break;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, std::size_t(n));
    }
    return out;
}

// One request as a client sends it: the bytes, optionally a half-close, then
// the whole reply.
inline std::string exchange(const std::filesystem::path& socket, std::string_view bytes, bool half_close = true) {
    int fd = connect_unix(socket);
    if (fd < 0) return "<connect failed>";
    send_all(fd, bytes);
    if (half_close) ::shutdown(fd, SHUT_WR);
    auto reply = read_to_end(fd);
    ::close(fd);
    return reply;
}

}  // namespace kivo::daemon::testing
