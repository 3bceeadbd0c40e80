// The accept loop shared by the program's listeners, and the deadline of a read.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/error.hpp"
#include "runtime/accept.hpp"
#include "runtime/io.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
namespace rt = kivo::runtime;
namespace asio = boost::asio;
using asio::local::stream_protocol;
using boost::system::error_code;
using kivo::UniqueFd;
using rt::Awaitable;

namespace {

TEST(AcceptLoop, ShortagesPauseClientFailuresAreSkippedTheRestIsFatal) {
    struct Case {
        int error;
        rt::AcceptFailure expected;
    } cases[] = {
        {EMFILE, rt::AcceptFailure::Pause},       {ENFILE, rt::AcceptFailure::Pause},
        {ENOBUFS, rt::AcceptFailure::Pause},      {ENOMEM, rt::AcceptFailure::Pause},
        {ECONNABORTED, rt::AcceptFailure::Skip},  {EINTR, rt::AcceptFailure::Skip},
        {EPROTO, rt::AcceptFailure::Skip},        {EPERM, rt::AcceptFailure::Skip},
        {ENETUNREACH, rt::AcceptFailure::Skip},   {EBADF, rt::AcceptFailure::Fatal},
        {EINVAL, rt::AcceptFailure::Fatal},       {ENOTSOCK, rt::AcceptFailure::Fatal},
        {EOPNOTSUPP, rt::AcceptFailure::Fatal},   {EFAULT, rt::AcceptFailure::Fatal},
    };
    for (const auto& c : cases) EXPECT_EQ(rt::classify_accept_failure(c.error), c.expected) << std::strerror(c.error);

    EXPECT_EQ(rt::accept_pause(1, 50ms, 1s), 50ms);
    EXPECT_EQ(rt::accept_pause(2, 50ms, 1s), 100ms);
    EXPECT_EQ(rt::accept_pause(5, 50ms, 1s), 800ms);
    EXPECT_EQ(rt::accept_pause(6, 50ms, 1s), 1s);
    EXPECT_EQ(rt::accept_pause(1000, 50ms, 1s), 1s);
}

UniqueFd listen_unix(const std::filesystem::path& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd.get(), 16) != 0)
        throw std::runtime_error("listen failed");
    return fd;
}

int connect_unix(const std::filesystem::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string read_all(int fd) {
    std::string out;
    char buf[64];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, std::size_t(n));
    return out;
}

// Greets and closes; holds the connection until `release` is set.
Awaitable<void> greet(UniqueFd fd, rt::Event release) {
    stream_protocol::socket socket(co_await asio::this_coro::executor);
    socket.assign(stream_protocol(), fd.get());
    fd.release();
    co_await release.wait();
    co_await asio::async_write(socket, asio::buffer("hi", 2), asio::use_awaitable);
}

// Descriptors running out for a long while (here: 100 failures, where the
// loop once gave up after 50) only pause the loop; it then serves again.
TEST(AcceptLoop, LivesThroughALongShortageAndLeavesItsConnectionsRunningWhenAborted) {
    kivo::test::TempDir dir;
    kivo::test::LogCapture logs;
    rt::Runtime runtime(2);
    auto socket_path = dir.path() / "s.sock";
    auto failures_left = std::make_shared<std::atomic<int>>(100);
    rt::AcceptOptions options;
    options.first_pause = 1ms;
    options.longest_pause = 4ms;
    options.accept = [failures_left](int listener, error_code& ec) {
        if (--*failures_left >= 0) {
            ec.assign(EMFILE, boost::system::system_category());
            return UniqueFd();
        }
        return rt::accept_cloexec(listener, ec);
    };
    rt::Event release;
    rt::TaskScope scope(runtime.executor());
    auto loop = scope.spawn(rt::accept_loop(
        listen_unix(socket_path), scope, [release](UniqueFd fd) { return greet(std::move(fd), release); }, options));

    int client = connect_unix(socket_path);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(kivo::test::eventually([&] { return scope.running() == 2; }, 10s));  // the loop and one connection
    EXPECT_FALSE(loop.finished());
    EXPECT_EQ(logs.count("socket_accept_failed"), 7);  // at 1, 2, 4, 8, 16, 32 and 64 failures in a row

    runtime.block_on([](rt::Task<void>& loop) -> Awaitable<void> {
        loop.abort();
        co_await loop.wait();
    }(loop));
    EXPECT_EQ(scope.running(), 1u);  // the connection goes on
    release.set();
    EXPECT_EQ(read_all(client), "hi");
    ::close(client);
    EXPECT_TRUE(runtime.block_on(scope.close(5s)));
}

TEST(AcceptLoop, AFailureThatCannotHealEndsTheLoopWithTheError) {
    kivo::test::TempDir dir;
    rt::Runtime runtime(2);
    auto socket_path = dir.path() / "s.sock";
    rt::AcceptOptions options;
    options.accept = [](int, error_code& ec) {
        ec.assign(EINVAL, boost::system::system_category());
        return UniqueFd();
    };
    rt::TaskScope scope(runtime.executor());
    auto loop = scope.spawn(rt::accept_loop(
        listen_unix(socket_path), scope, [](UniqueFd) -> Awaitable<void> { co_return; }, options));
    int client = connect_unix(socket_path);
    auto message = kivo::test::message_of([&] {
        runtime.block_on([](rt::Task<void>& loop) -> Awaitable<void> { co_await loop.join(); }(loop));
    });
    EXPECT_EQ(message, "could not accept connections");
    ::close(client);
    runtime.block_on(scope.close(5s));
}

// The deadline passes while the only runtime thread is busy and the awaited
// byte arrives in the same moment: the read's completion and the deadline's
// are then queued one after the other. The read wins, and the deadline must
// not cancel the next operation on the socket instead.
TEST(ReadDeadline, ADeadlineThatPassesAsTheReadCompletesLeavesTheNextOperationAlone) {
    rt::Runtime runtime(1);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    UniqueFd peer(fds[1]);
    struct Outcome {
        std::optional<std::size_t> first;
        bool expired = true;
        error_code next_error;
        char next = 0;
    };
    auto r = runtime.block_on([](int fd, int peer) -> Awaitable<Outcome> {
        auto ex = co_await asio::this_coro::executor;
        stream_protocol::socket socket(ex, stream_protocol(), fd);
        Outcome out;
        char byte;
        {
            // The byte is sent well before the deadline (a loaded machine may
            // take a while to get there), and the thread stays busy past it.
            rt::ReadDeadline deadline(ex, rt::Clock::now() + 250ms, [&socket] {
                error_code ignored;
                socket.cancel(ignored);
            });
            asio::post(ex, [peer] {
                (void)::send(peer, "x", 1, 0);
                std::this_thread::sleep_for(500ms);
            });
            error_code ec;
            auto read = socket.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
            out.first = co_await deadline.read(std::move(read));
            out.expired = deadline.expired();
        }
        asio::post(ex, [peer] { (void)::send(peer, "y", 1, 0); });
        co_await socket.async_read_some(asio::buffer(&out.next, 1),
                                        asio::redirect_error(asio::use_awaitable, out.next_error));
        co_return out;
    }(fds[0], fds[1]));
    EXPECT_EQ(r.first, std::optional<std::size_t>(1));
    EXPECT_FALSE(r.expired);
    EXPECT_FALSE(r.next_error) << r.next_error.message();
    EXPECT_EQ(r.next, 'y');
}

TEST(ReadDeadline, CancelsAReadUnderWayAndRefusesToStartOneAfterIt) {
    rt::Runtime runtime(2);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
    UniqueFd peer(fds[1]);
    auto r = runtime.block_on([](int fd) -> Awaitable<std::vector<int>> {
        auto ex = co_await asio::this_coro::executor;
        stream_protocol::socket socket(ex, stream_protocol(), fd);
        rt::ReadDeadline deadline(ex, rt::Clock::now() + 20ms, [&socket] {
            error_code ignored;
            socket.cancel(ignored);
        });
        char byte;
        error_code ec;
        auto read = socket.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
        auto first = co_await deadline.read(std::move(read));
        std::vector<int> out{first.has_value(), ec == asio::error::operation_aborted, deadline.expired()};
        auto again = socket.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
        out.push_back((co_await deadline.read(std::move(again))).has_value());
        co_return out;
    }(fds[0]));
    EXPECT_EQ(r, (std::vector<int>{1, 1, 1, 0}));
}

}  // namespace
