// Round trips of raw `status` requests over the daemon's control socket, from
// one client and from eight at once (each round trip: connect, one request
// line, the whole reply, close). Run: bench_daemon_socket
// KIVO_BENCH_THREADS=N sets the runtime's worker threads (default: the
// daemon's own count).
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "core/unix_socket.hpp"
#include "daemon/app.hpp"
#include "daemon/engine/engine.hpp"
#include "daemon/ipc.hpp"
#include "daemon/run.hpp"
#include "runtime/task.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kivo;

unsigned threads() {
    const char* chosen = std::getenv("KIVO_BENCH_THREADS");
    return chosen ? unsigned(std::atoi(chosen)) : daemon::kRuntimeThreads;
}

struct Server {
    Server() {
        char pattern[] = "/tmp/kivo-bench-XXXXXX";
        root = ::mkdtemp(pattern);
        ::setenv("HOME", root.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
        auto paths = config::Paths::discover();
        auto [tx, rx] = daemon::engine::engine_channel();
        app = std::make_unique<daemon::App>(
            daemon::App::create(paths, config::Settings::defaults(), credentials::Keys{}, std::move(tx), 0));
        socket = paths.runtime_dir / "kivo.sock";
        tasks.spawn(daemon::ipc::serve(tasks, unix_socket::listen(socket), *app)).detach();
        tasks.spawn(daemon::engine::run(*app, std::move(rx), true)).detach();
    }
    ~Server() {
        rt.block_on(tasks.close(std::chrono::seconds(10)));
        rt.shutdown();
        fs::remove_all(root);
    }
    fs::path root;
    // KIVO_BENCH_THREADS: worker threads of the runtime (default: as the daemon).
    runtime::Runtime rt{threads()};
    runtime::TaskScope tasks{rt.executor()};
    std::unique_ptr<daemon::App> app;
    fs::path socket;
};

Server& server() {
    static Server s;
    return s;
}

bool round_trip(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    static const char request[] = "{\"action\":\"status\",\"path\":null,\"session_id\":null}\n";
    if (::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) != ssize_t(sizeof request - 1)) {
        ::close(fd);
        return false;
    }
    char buffer[2048];
    std::size_t total = 0;
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        total += std::size_t(n);
    }
    ::close(fd);
    return total > 0;
}

void BM_StatusRoundTrip(benchmark::State& state) {
    auto& s = server();
    std::int64_t failures = 0;
    for (auto _ : state)
        if (!round_trip(s.socket)) ++failures;
    state.SetItemsProcessed(state.iterations());
    state.counters["failures"] = benchmark::Counter(double(failures), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_StatusRoundTrip)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
