#pragma once
// A thread of its own beside the runtime, for blocking work that reports to
// coroutines (a pipe read all day long, say). Nothing the runtime owns may be
// touched from it once the runtime has gone: setting an event then wakes a
// coroutine on a freed io_context. So the thread belongs to its owner, which
// joins it, and to the runtime, which waits for it before it goes; a thread
// still running past either bound is cut off: it runs on, but its gate stays
// shut, so it touches nothing of the runtime any more, and its waiters are
// woken as if it had ended.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace kivo::runtime {

namespace detail {
class OwnedThreads;
// Waits up to kThreadJoin in all for the threads started on `context` to
// return, then cuts off the rest. The runtime's end calls it once its own
// threads are joined, before the context goes.
void end_owned_threads(asio::io_context& context);
}  // namespace detail

// How long an owner's join, and the runtime's end, wait for a thread.
inline constexpr std::chrono::seconds kThreadJoin{2};

// What the thread does with runtime objects (sends into a channel, say) it
// does through its gate.
class ThreadGate {
public:
    // Runs `touch` unless the thread was cut off, and says whether it ran.
    // No cut-off completes while a touch runs.
    template <class F>
    bool pass(F&& touch) {
        std::lock_guard lock(mutex_);
        if (!open_) return false;
        touch();
        return true;
    }

private:
    friend class OwnedThread;
    friend class detail::OwnedThreads;
    std::mutex mutex_;
    std::condition_variable returned_cv_;
    bool open_ = true;
    bool returned_ = false;
    Event ended_;
};

class OwnedThread {
public:
    OwnedThread() = default;
    // Starts `body` on a new thread of the runtime that `ex` belongs to.
    // Throws start_thread's error.
    OwnedThread(Executor ex, std::function<void(ThreadGate&)> body);
    OwnedThread(OwnedThread&&) noexcept = default;
    // Joins the thread it held first, as the destructor does.
    OwnedThread& operator=(OwnedThread&& other);
    // join(kThreadJoin).
    ~OwnedThread();

    // Set once the thread touches the runtime no more: its body has
    // returned, or it was cut off.
    const Event& ended() const { return gate_->ended_; }

    // Blocks up to `limit` for the body to return and joins the thread; past
    // the limit, cuts it off and lets it go. True when it ended in time.
    bool join(Duration limit);

private:
    std::shared_ptr<ThreadGate> gate_;
    std::thread thread_;
};

}  // namespace kivo::runtime
