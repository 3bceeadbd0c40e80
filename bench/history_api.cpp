// GET /api/history of a running `kivo daemon --headless` over 10,000 stored
// sessions (the most the retention limit keeps): the first page, a text
// query and a page behind a cursor near the oldest end, each from a kept
// connection, beside Repository::page alone on the same file and the same
// query in the same run (the store's work through the blocking pool, which
// the route awaits). The two alternate call by call, so a change in machine
// load weighs on both alike. Prints p50/p95 of both and what the web server
// adds. Goal: at most 2 ms added at p95.
//
// Usage: bench_history_api path/to/kivo [calls]   (KIVO_BENCH_CALLS, default 300;
//        KIVO_BENCH_SESSIONS changes the 10,000)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "history_fill.hpp"
#include "runtime/runtime.hpp"
#include "store/repository.hpp"
#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kivo;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "bench_history_api: %s\n", what.c_str());
    std::exit(1);
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// `kivo daemon --headless --port 0` in a home of its own, stopped with
// SIGTERM at the end.
class Daemon {
public:
    Daemon(const std::string& kivo, const fs::path& root) : err_(root / "daemon.err") {
        std::vector<std::string> env = {"HOME=" + root.string(),
                                        "XDG_CONFIG_HOME=" + (root / "config").string(),
                                        "XDG_DATA_HOME=" + (root / "data").string(),
                                        "XDG_RUNTIME_DIR=" + (root / "run").string(),
                                        "KIVO_KEYS_FILE=/dev/null",
                                        "PATH=/usr/bin:/bin"};
        std::vector<std::string> args = {kivo, "daemon", "--headless", "--port", "0"};
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int spawned = ::posix_spawn(&pid_, kivo.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) fail("could not start " + kivo);
        const fs::path port_file = root / "run" / "kivo" / "port";
        for (int i = 0; i < 400 && !fs::exists(port_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!fs::exists(port_file)) fail("the daemon did not start:\n" + read_all(err_));
        port = static_cast<std::uint16_t>(std::stoi(read_all(port_file)));
    }
    ~Daemon() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            std::fprintf(stderr, "the daemon ended with status %d:\n%s", status, read_all(err_).c_str());
    }
    std::uint16_t port = 0;

private:
    fs::path err_;
    pid_t pid_ = -1;
};

// One kept HTTP/1.1 connection to 127.0.0.1, as the history page's fetches use.
class Connection {
public:
    explicit Connection(std::uint16_t port) : port_(port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            fail("could not connect to the daemon");
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Connection() { ::close(fd_); }

    // GET `target`; the body of its 200 answer (anything else ends the run).
    std::string get(const std::string& target) {
        const std::string request =
            "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n";
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            fail("could not send a request");
        std::string in;
        std::size_t head_end = std::string::npos, total = 0;
        char buffer[65536];
        while (head_end == std::string::npos || in.size() < total) {
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) fail("the daemon closed the connection");
            in.append(buffer, std::size_t(n));
            if (head_end == std::string::npos && (head_end = in.find("\r\n\r\n")) != std::string::npos) {
                auto length = in.find("content-length: ");
                if (length == std::string::npos || length > head_end) fail("an answer without content-length");
                total = head_end + 4 + std::stoul(in.substr(length + 16));
            }
        }
        if (!in.starts_with("HTTP/1.1 200 ")) fail(target + " answered: " + in.substr(0, 200));
        return in.substr(head_end + 4);
    }

private:
    std::uint16_t port_;
    int fd_ = -1;
};

double time_ms(const std::function<void()>& call) {
    auto start = Clock::now();
    call();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s path/to/kivo [calls]\n", argv[0]);
        return 2;
    }
    const std::string kivo = fs::absolute(argv[1]).string();
    const int calls = argc > 2 ? std::max(1, std::atoi(argv[2])) : bench::calls_from_env(300);
    const char* n = std::getenv("KIVO_BENCH_SESSIONS");
    const int sessions = n ? std::max(100, std::atoi(n)) : 10000;

    char dir_template[] = "/tmp/kivo-bench-history-api-XXXXXX";
    if (!::mkdtemp(dir_template)) fail("mkdtemp");
    const fs::path root = dir_template;
    const config::Paths paths{root / "config" / "kivo", root / "data" / "kivo", root / "run" / "kivo"};
    for (const auto& dir : {paths.config_dir, paths.data_dir, paths.runtime_dir}) config::ensure_private_dir(dir);
    // The daemon prunes to the retention limit as it starts.
    config::atomic_private_write(paths.config_dir / "settings.json",
                                 R"({"retention_limit": )" + std::to_string(sessions) + "}\n");
    bench::fill_history(paths, sessions);

    struct Case {
        const char* name;
        std::string query;
    };
    const std::vector<Case> cases = {
        {"first page", ""},
        {"text query", "q=zebra"},
        {"deep cursor", "cursor=" + bench::history_cursor(sessions / 100)},
    };

    {
        Daemon daemon(kivo, root);
        Connection connection(daemon.port);
        runtime::Runtime rt(2);
        store::repository::Repository repository(std::make_shared<const config::Paths>(paths));
        auto page = [&](const std::string& query) {
            return rt.block_on(repository.page(store::history::HistoryQuery::from_query_string(query)));
        };

        char load[64] = "?";
        if (FILE* f = std::fopen("/proc/loadavg", "r")) {
            if (!std::fgets(load, sizeof load, f)) load[0] = '\0';
            std::fclose(f);
        }
        std::printf("GET /api/history over %d sessions, %d calls each, alternating with Repository::page (load %.14s)\n",
                    sessions, calls, load);
        std::printf("  executable: %s\n", kivo.c_str());
        for (const auto& c : cases) {
            const std::string target = c.query.empty() ? "/api/history" : "/api/history?" + c.query;
            // Untimed: page cache, the allocator, the pool threads; and both
            // must find the same page.
            auto body = connection.get(target);
            auto items = page(c.query).items.size();
            if (Json::parse(body)["items"].size() != items) fail(std::string(c.name) + ": the two pages differ");

            std::vector<double> http_ms, page_ms;
            for (int i = 0; i < calls; ++i) {
                http_ms.push_back(time_ms([&] { (void)connection.get(target); }));
                page_ms.push_back(time_ms([&] { (void)page(c.query); }));
            }
            auto h = bench::figures(http_ms), p = bench::figures(page_ms);
            std::printf("  %-12s %3zu items, %6zu bytes\n", c.name, items, body.size());
            std::printf("    %-22s p50 %7.3f ms   p95 %7.3f ms\n", "GET /api/history", h.p50, h.p95);
            std::printf("    %-22s p50 %7.3f ms   p95 %7.3f ms\n", "Repository::page", p.p50, p.p95);
            std::printf("    %-22s p50 %7.3f ms   p95 %7.3f ms   (goal: at most 2 ms at p95)\n", "added", h.p50 - p.p50,
                        h.p95 - p.p95);
        }
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
