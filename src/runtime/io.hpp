#pragma once
// Readiness of raw descriptors (inotify and the like) and process signals.

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>

#include <initializer_list>

#include <boost/system/error_code.hpp>

#include "core/fd.hpp"
#include "runtime/runtime.hpp"

namespace kivo::runtime {

// Owns a descriptor (made non-blocking) and waits for it to become readable.
// The reads themselves stay with the caller, who knows the descriptor's format.
class FdWatch {
public:
    FdWatch(Executor ex, UniqueFd fd);
    ~FdWatch();
    FdWatch(FdWatch&&) noexcept = default;

    int fd() const { return const_cast<asio::posix::stream_descriptor&>(stream_).native_handle(); }
    Awaitable<void> wait_readable();

private:
    asio::posix::stream_descriptor stream_;
};

// Waits for one of `signals`; returns its number. Registers at construction, so
// a signal that arrives before the wait starts is not lost.
class SignalWaiter {
public:
    SignalWaiter(Executor ex, std::initializer_list<int> signals);
    Awaitable<int> wait();

private:
    asio::signal_set set_;
};

// Opens with O_CLOEXEC always; throws kivo::Error on failure.
UniqueFd open_cloexec(const char* path, int flags, unsigned mode = 0);

// Takes one waiting connection off a non-blocking listening socket, close-on-
// exec and non-blocking from the start (Asio's own accept leaves the new
// descriptor inheritable by every program the process starts later). Returns
// an empty descriptor and sets `ec` (would_block when nobody is waiting).
UniqueFd accept_cloexec(int listener, boost::system::error_code& ec);

}  // namespace kivo::runtime
