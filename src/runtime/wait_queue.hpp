#pragma once
// The one suspension mechanism under every primitive of this module: a queue of
// parked coroutines guarded by a mutex that is never held across a
// suspension. A parked waiter is completed exactly once: by the primitive
// (handing it a value or a lock), by cancellation of its coroutine, or by its
// deadline. Because completion is decided under the mutex, a value handed to a
// waiter is never dropped by a racing time-out or cancellation.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/runtime.hpp"

namespace kivo::runtime::detail {

using boost::system::error_code;

enum class WaitEnd { Completed, Cancelled, TimedOut };

// The parked coroutine's completion handler, type-erased; resumed on `executor`.
struct Resume {
    virtual ~Resume() = default;
    virtual void operator()() = 0;
};
template <class Handler>
struct ResumeHandler final : Resume {
    explicit ResumeHandler(Handler&& h) : handler(std::move(h)) {}
    void operator()() override { std::move(handler)(error_code{}); }
    Handler handler;
};

template <class Payload>
struct WaitNode {
    Payload payload{};
    bool done = false;
    WaitEnd end = WaitEnd::Completed;
    std::unique_ptr<Resume> handler;
    Executor executor;
    typename std::list<std::shared_ptr<WaitNode>>::iterator position;
};

// Derive the primitive's shared state from this. `on_waiter_removed` runs under
// the mutex after a waiter left the queue without being served (a cancelled
// writer at the head of a lock queue may unblock readers behind it).
template <class Payload>
class WaitQueue {
public:
    using Node = WaitNode<Payload>;
    using NodePtr = std::shared_ptr<Node>;

    virtual ~WaitQueue() = default;

    // Recursive: while the runtime shuts down, posting a wake-up destroys the
    // parked coroutine on the spot, and its frame may own an end of this same
    // primitive (a receiver whose destructor locks again). Every operation
    // leaves the queue consistent before it wakes anyone, so re-entry is safe.
    std::recursive_mutex mutex;
    std::list<NodePtr> waiters;

    // Under the mutex.
    NodePtr enqueue(Payload payload = {}) {
        auto node = std::make_shared<Node>();
        node->payload = std::move(payload);
        waiters.push_back(node);
        node->position = std::prev(waiters.end());
        return node;
    }

    // Under the mutex: removes `node` from the queue and wakes its coroutine.
    void finish(NodePtr node, WaitEnd end = WaitEnd::Completed) {
        // By value: callers may pass a reference to the list element erased here.
        if (node->done) return;
        waiters.erase(node->position);
        node->done = true;
        node->end = end;
        if (node->handler) wake(node);
    }

    // Under the mutex: ends a waiter that was not served.
    void withdraw(const NodePtr& node, WaitEnd end) {
        if (node->done) return;
        finish(node, end);
        on_waiter_removed();
    }

protected:
    virtual void on_waiter_removed() {}

private:
    static void wake(const NodePtr& node) {
        // Always posted, never run inline: the waker holds the mutex.
        asio::post(node->executor, [r = std::move(node->handler)] { (*r)(); });
    }

public:
    // Parks the calling coroutine until `node` is finished; `state` is the
    // primitive's shared state (kept alive by the parked waiter). An
    // uncancellable wait ignores the caller's cancellation: it serves waits
    // that must run to their end while a task winds down (a scope closing).
    template <class State>
    static Awaitable<WaitEnd> park(std::shared_ptr<State> state, NodePtr node,
                                   std::optional<TimePoint> deadline = std::nullopt, bool cancellable = true) {
        std::optional<asio::steady_timer> timer;
        if (deadline) {
            timer.emplace(co_await asio::this_coro::executor, *deadline);
            timer->async_wait([state, node](error_code ec) {
                if (ec) return;
                std::lock_guard lock(state->mutex);
                state->withdraw(node, WaitEnd::TimedOut);
            });
        }
        // A named initiation, not a temporary: g++ 12 destroys temporaries of a
        // co_await expression twice, which releases the captured pointers once
        // too often.
        auto initiation = [state, node, cancellable](auto handler) {
                auto slot = asio::get_associated_cancellation_slot(handler);
                std::unique_lock lock(state->mutex);
                Executor ex = asio::get_associated_executor(handler);
                if (node->done) {
                    lock.unlock();
                    asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(error_code{}); });
                    return;
                }
                if (cancellable && slot.is_connected()) {
                    slot.assign([state, node](asio::cancellation_type) {
                        std::lock_guard inner(state->mutex);
                        state->withdraw(node, WaitEnd::Cancelled);
                    });
                }
                node->executor = ex;
                node->handler = std::make_unique<ResumeHandler<decltype(handler)>>(std::move(handler));
        };
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(std::move(initiation),
                                                                                       asio::use_awaitable);
        if (timer) timer->cancel();
        // The waker wrote `end` before posting the wake-up, so it is visible here.
        if (node->end == WaitEnd::Cancelled)
            throw boost::system::system_error(asio::error::operation_aborted);
        co_return node->end;
    }
};

}  // namespace kivo::runtime::detail
