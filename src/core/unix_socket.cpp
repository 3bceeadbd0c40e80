/*
 * Opens stream sockets at filesystem paths, either connected within a time limit or listening.
 * Failures throw an Error with the system's reason, and UniqueFd closes a half-made socket on the
 * way out. connect measures its waits against one deadline on the steady clock, which changes of
 * the system time do not move, and hands back a blocking descriptor although it works on a
 * non-blocking one.
 */
#include "core/unix_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "core/error.hpp"

namespace kivo::unix_socket {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(int err) { throw Error(std::strerror(err)); }

sockaddr_un address_of(const std::filesystem::path& path) {
    const std::string& text = path.native();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave one byte for the terminating null, which the copy below includes.
    if (text.size() >= sizeof address.sun_path) fail(ENAMETOOLONG);
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

UniqueFd new_socket(int flags) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
    if (!fd) fail(errno);
    return fd;
}

// Time left, in the form poll takes. Rounding up makes 0.4 ms a wait of 1 and not a busy 0, and a
// passed deadline gives 0, since a negative timeout would make poll wait forever.
int milliseconds_until(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

}  // namespace

UniqueFd connect(const std::filesystem::path& path, std::chrono::milliseconds limit) {
    const sockaddr_un address = address_of(path);
    const auto deadline = Clock::now() + limit;
    // Non-blocking, so that a full backlog returns EAGAIN at once and the limit stays in our
    // hands.
    UniqueFd fd = new_socket(SOCK_NONBLOCK);
    // A full backlog: the kernel gives no wake-up for room, so look again
    // after a pause that grows, never past the deadline.
    auto pause = std::chrono::milliseconds(2);
    for (;;) {
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
        int err = errno;
        if (err == EINTR) continue;
        if (err == EINPROGRESS) {
            // Not what Linux does for Unix sockets, but handled the usual way.
            pollfd pfd{fd.get(), POLLOUT, 0};
            int ready;
            while ((ready = ::poll(&pfd, 1, milliseconds_until(deadline))) < 0 && errno == EINTR) {
            }
            if (ready < 0) fail(errno);
            if (ready == 0) fail(ETIMEDOUT);
            socklen_t size = sizeof err;
            // Writable means that the attempt is over, not that it succeeded; SO_ERROR holds the
            // outcome.
            if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &size) != 0) fail(errno);
            if (err != 0) fail(err);
            break;
        }
        if (err != EAGAIN) fail(err);
        // Pauses run 2, 4, 8, 16, 32 and then 50 ms, each cut to the time left. The deadline is
        // checked after an attempt, so even a zero limit tries once.
        int wait_ms = std::min<int>(static_cast<int>(pause.count()), milliseconds_until(deadline));
        if (wait_ms <= 0) fail(ETIMEDOUT);
        ::poll(nullptr, 0, wait_ms);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    // The current flags are read first so that O_NONBLOCK alone is cleared.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) fail(errno);
    return fd;
}

UniqueFd listen(const std::filesystem::path& path) {
    const sockaddr_un address = address_of(path);
    UniqueFd fd = new_socket(0);
    // bind creates the socket file and fails with EADDRINUSE if the path already exists, so a
    // leftover from an earlier run has to be removed by the caller first.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail(errno);
    if (::listen(fd.get(), SOMAXCONN) != 0) fail(errno);
    return fd;
}

}  // namespace kivo::unix_socket
