// The socket and lock helpers every module binds, connects and locks through.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/file_lock.hpp"
#include "core/unix_socket.hpp"
#include "support/support.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs f and flattens a kivo Error to one string, message first and then each cause after " / ",
// so one comparison covers both. Any other exception type passes through and fails the test; "(no
// error)" stands for a normal return.
std::string error_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        std::string text = e.message();
        for (const auto& cause : e.causes()) text += " / " + cause;
        return text;
    }
    return "(no error)";
}

std::string os(int err) { return std::strerror(err); }

TEST(UnixSocket, FailuresAreTheSystemsText) {
    test::TempDir dir;
    auto path = dir.path() / "kivo.sock";
    EXPECT_EQ(error_text([&] { unix_socket::connect(path, 1s); }), os(ENOENT));
    // A Unix socket address on Linux holds 108 bytes of path, so a 110-character name is too long
    // whatever the directory. Both connect and listen must report this and not cut the path short.
    EXPECT_EQ(error_text([&] { unix_socket::connect(dir.path() / std::string(110, 'x'), 1s); }), os(ENAMETOOLONG));
    EXPECT_EQ(error_text([&] { unix_socket::listen(dir.path() / std::string(110, 'x')); }), os(ENAMETOOLONG));

    auto listener = unix_socket::listen(path);
    // The socket file already exists, and listen must not remove it to make room: that would take
    // the address from a live listener.
    EXPECT_EQ(error_text([&] { unix_socket::listen(path); }), os(EADDRINUSE));
    auto client = unix_socket::connect(path, 1s);
    EXPECT_EQ(::fcntl(client.get(), F_GETFL) & O_NONBLOCK, 0) << "handed over in blocking mode";
    EXPECT_EQ(::fcntl(client.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(::fcntl(listener.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

    // Closing the listener leaves its socket file behind, so the error is now ECONNREFUSED, where
    // the missing file at the start gave ENOENT.
    listener.reset();
    EXPECT_EQ(error_text([&] { unix_socket::connect(path, 1s); }), os(ECONNREFUSED));
}

// A listener that never accepts, its backlog full: the connection waits for
// room until the limit, and gets in as soon as room appears.
TEST(UnixSocket, FullBacklogWaitsUpToTheLimit) {
    test::TempDir dir;
    auto path = dir.path() / "kivo.sock";
    auto listener = unix_socket::listen(path);
    // Calling listen() again on a listening socket only changes its backlog, here to the smallest
    // value, so that few connections fill it.
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    std::vector<UniqueFd> queued;
    // With a limit of 0 ms, connect fails at once when there is no room; the first failure means
    // the backlog is full. The accepted clients stay open in the vector, and the bound of 64 ends
    // the loop if it never fills.
    for (;;) {
        try {
            queued.push_back(unix_socket::connect(path, 0ms));
        } catch (const Error&) {
            break;
        }
        ASSERT_LT(queued.size(), 64u) << "the backlog never filled";
    }

    auto start = Clock::now();
    EXPECT_EQ(error_text([&] { unix_socket::connect(path, 300ms); }), os(ETIMEDOUT));
    auto waited = Clock::now() - start;
    // The lower bound shows that connect really waited for its limit; the upper one is loose so
    // that a loaded machine does not fail the test.
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 10s);

    // Accepting one queued connection frees one place after about 200 ms, while the connect below
    // is already waiting with a far longer limit.
    std::thread taker([&] {
        std::this_thread::sleep_for(200ms);
        UniqueFd taken(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    });
    EXPECT_NO_THROW(unix_socket::connect(path, 30s));
    // The thread uses the listener by reference, so it must end before the listener goes out of
    // scope.
    taker.join();
}

TEST(FileLock, ExcludesOtherHoldersAndNeverFollowsALink) {
    test::TempDir dir;
    auto path = dir.path() / "some.lock";
    const FileLock::Texts texts{"could not open some lock", "busy"};
    {
        auto lock = FileLock::acquire(path, texts);
        EXPECT_TRUE(lock);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        int waits = 0;
        FileLock::Options options;
        // Counts the pauses between attempts. The total of 24 below is part of the contract tested
        // here, so a change to the retry schedule must change it too.
        options.before_wait = [&](int) { ++waits; };
        auto start = Clock::now();
        EXPECT_EQ(error_text([&] { FileLock::acquire(path, texts, options); }), "busy");
        EXPECT_EQ(waits, 24);
        EXPECT_LT(Clock::now() - start, 10s);
        // The lock object is still in scope, so the next acquire succeeds only because unlock
        // itself releases the lock.
        lock.unlock();
        EXPECT_NO_THROW(FileLock::acquire(path, texts, options));
    }
    // The lock file is reused as it is, never truncated.
    test::write_file(path, "kept");
    FileLock::acquire(path, texts);
    EXPECT_EQ(test::read_file(path), "kept");

    auto target = dir.path() / "target";
    test::write_file(target, "");
    auto link = dir.path() / "link.lock";
    fs::create_symlink(target, link);
    // The target exists and could be locked, so only refusing the link itself gives ELOOP. The
    // caller's text comes first and the system's text follows as a cause.
    EXPECT_EQ(error_text([&] { FileLock::acquire(link, texts); }), "could not open some lock / " + os(ELOOP));
    // With an empty open text, the system's text becomes the message itself and no separator
    // appears.
    EXPECT_EQ(error_text([&] { FileLock::acquire(link, {"", "busy"}); }), os(ELOOP));

    FileLock::Options refuse;
    // An error thrown by the check reaches the caller as it is, without the "could not open" text
    // in front.
    refuse.check = [](int) { throw Error("lock must be private"); };
    EXPECT_EQ(error_text([&] { FileLock::acquire(path, texts, refuse); }), "lock must be private");
}

}  // namespace
}  // namespace kivo
