#pragma once
// The accept loop of every listening socket of the program (the control
// socket and the web listener): one way to take connections, to hand them to
// their tasks, and to live through a shortage of descriptors or memory.

#include <chrono>
#include <functional>
#include <string>

#include <boost/system/error_code.hpp>

#include "core/fd.hpp"
#include "runtime/task.hpp"

namespace kivo::runtime {

// What a failed accept means for the loop.
enum class AcceptFailure {
    Skip,   // that one connection failed (the client gave up, a network error): take the next
    Pause,  // out of descriptors, buffers or memory: wait, then try again, for as long as it lasts
    Fatal,  // the listener itself is unusable: the loop ends with the error
};
AcceptFailure classify_accept_failure(int error);

// The pause after `failures` consecutive shortages: `first`, doubling up to `longest`.
Duration accept_pause(int failures, Duration first, Duration longest);

struct AcceptOptions {
    // Logged at ERROR with "error" and "consecutive_failures" on the first
    // shortage of a run and then at each power of two.
    std::string log_target = "kivo::daemon";
    std::string failure_event = "socket_accept_failed";
    Duration first_pause = std::chrono::milliseconds(50);
    Duration longest_pause = std::chrono::seconds(1);
    // Takes one connection (accept_cloexec); tests put failures in here.
    std::function<UniqueFd(int listener, boost::system::error_code& ec)> accept;
};

// Called once per connection (close-on-exec, non-blocking) for the coroutine
// that serves it. That coroutine must own what it uses: the loop may end
// before its connections do.
using ServeConnection = std::function<Awaitable<void>(UniqueFd connection)>;

// Accepts connections on `listener` (made non-blocking) until aborted, each
// served by a task of `connections`. Ends by throwing kivo::Error ("could not
// accept connections" with the system error) only when accepting fails in a
// way that cannot heal. Aborting the loop stops accepting only: connections
// already taken go on, owned by their scope.
// (No default for the options: g++ 12 destroys a default argument of a
// co_await expression twice; callers name theirs.)
Awaitable<void> accept_loop(UniqueFd listener, TaskScope& connections, ServeConnection serve,
                            AcceptOptions options);

}  // namespace kivo::runtime
