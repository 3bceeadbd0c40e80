#pragma once
// Readiness of raw descriptors (inotify and the like), process signals, and
// the deadline of a read.

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>

#include <boost/system/error_code.hpp>

#include "core/fd.hpp"
#include "runtime/runtime.hpp"

namespace kivo::runtime {

// Owns a descriptor (made non-blocking) and waits for it to become readable.
// The reads themselves stay with the caller, who knows the descriptor's format.
class FdWatch {
public:
    // On failure the descriptor is closed and the error thrown.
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

// Takes one waiting connection off a non-blocking listening socket, close-on-
// exec and non-blocking from the start (Asio's own accept leaves the new
// descriptor inheritable by every program the process starts later). Returns
// an empty descriptor and sets `ec` (would_block when nobody is waiting).
UniqueFd accept_cloexec(int listener, boost::system::error_code& ec);

// The deadline of the reads of one request. When it passes while one of them
// is under way, that read is cancelled; a read started after it passed is not
// started at all. It never touches anything else done with the I/O object:
// even when the deadline passes at the very moment a read completes, the
// operation that follows (a reply, a watch for the client leaving) runs
// untouched.
class ReadDeadline {
public:
    // `ex` is the reading coroutine's own executor (its strand); `cancel`
    // cancels the object's pending operations (socket.cancel()) and is only
    // called while a read of this deadline is under way.
    ReadDeadline(Executor ex, TimePoint deadline, std::function<void()> cancel);
    ~ReadDeadline();
    ReadDeadline(const ReadDeadline&) = delete;
    ReadDeadline& operator=(const ReadDeadline&) = delete;

    // Awaits `read` under the deadline: its result, or nullopt when the
    // deadline had passed before it could start. A read the deadline cut
    // short ends as the operation reports cancellation; expired() tells the
    // two apart from other failures.
    template <class T>
    Awaitable<std::optional<T>> read(Awaitable<T> read) {
        if (state_->passed) {
            state_->expired = true;
            co_return std::nullopt;
        }
        Reading during(*state_);
        co_return co_await std::move(read);
    }

    bool expired() const { return state_->expired; }

private:
    // Touched only on the reading coroutine's strand, where the timer's
    // handler runs too.
    struct State {
        bool reading = false;
        bool passed = false;
        bool expired = false;
        std::function<void()> cancel;
    };
    struct Reading {
        explicit Reading(State& s) : state(s) { state.reading = true; }
        ~Reading() { state.reading = false; }
        State& state;
    };
    std::shared_ptr<State> state_;
    asio::steady_timer timer_;
};

}  // namespace kivo::runtime
