#include "focused_text/fetch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>

#include <algorithm>
#include <optional>
#include <variant>

#include "core/error.hpp"
#include "core/unix_socket.hpp"
#include "runtime/race.hpp"
#include "runtime/task.hpp"

namespace kivo::focused_text {

namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using boost::system::error_code;
using runtime::Awaitable;

constexpr std::size_t kChunkBytes = 8192;
// One byte more than a line may hold, so an overlong line is seen as such.
constexpr std::size_t kReadLimit = kMaxResponseBytes + 1;

// What the connection gave: the line, or why there is none. Never an
// exception, so that a quick failure is not mistaken for the deadline.
struct Exchange {
    std::optional<std::string> line;
    std::string error;
};

bool owned_socket(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
}

Awaitable<Exchange> exchange(std::string path, runtime::TimePoint deadline) {
    Exchange out;
    UniqueFd fd;
    try {
        // Instant unless the provider's backlog is full, when the helper waits
        // for room: off the runtime's threads, and never past the deadline.
        auto connect = [path = std::move(path), deadline] {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - runtime::Clock::now());
            return unix_socket::connect(path, std::max(left, std::chrono::milliseconds(0)));
        };
        fd = co_await runtime::spawn_blocking(std::move(connect));
    } catch (const Error& e) {
        out.error = e.message();
        co_return out;
    }
    stream_protocol::socket socket(co_await asio::this_coro::executor);
    error_code ec;
    socket.assign(stream_protocol(), fd.get(), ec);
    if (ec) {
        out.error = ec.message();
        co_return out;
    }
    fd.release();

    std::string received;
    char chunk[kChunkBytes];
    while (received.size() < kReadLimit) {
        auto room = std::min(kReadLimit - received.size(), sizeof chunk);
        auto n = co_await socket.async_read_some(asio::buffer(chunk, room),
                                                 asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof) break;
        if (ec) {
            out.error = ec.message();
            co_return out;
        }
        auto start = received.size();
        received.append(chunk, n);
        if (auto lf = received.find('\n', start); lf != std::string::npos) {
            received.resize(lf + 1);
            break;
        }
    }
    if (received.empty() || received.size() > kMaxResponseBytes) {
        out.error = "focused-text response unavailable";
        co_return out;
    }
    out.line = std::move(received);
    co_return out;
}

}  // namespace

Awaitable<Snapshot> fetch_snapshot_at(std::string path) {
    if (!owned_socket(path)) throw Error("focused-text socket unavailable");
    auto deadline = runtime::Clock::now() + kFetchDeadline;
    // An aborted caller sees the abort itself (from the task's join), never a
    // connection error made up by its own cancellation.
    auto outcome = co_await runtime::isolated(runtime::before(deadline, exchange(std::move(path), deadline)));
    if (!outcome) throw Error("focused-text request timed out");
    if (!outcome->line) throw Error(outcome->error);
    co_return read_response(*outcome->line);
}

Awaitable<Snapshot> fetch_snapshot() {
    auto path = socket_path();
    co_return co_await fetch_snapshot_at(std::move(path));
}

}  // namespace kivo::focused_text
