#pragma once
// Spawned coroutines that can be aborted and awaited.
//
// Each task runs on its own strand. Aborting (or dropping the Task) raises
// terminal cancellation: the operation the task is suspended in is cancelled,
// and every later co_await throws, so the task ends at its next suspension
// point. Waiting for a task with a deadline does not consume it: it can be
// waited for again, joined or aborted afterwards.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include "runtime/sync.hpp"

namespace kivo::runtime {

namespace detail {
struct TaskControl {
    explicit TaskControl(Executor ex) : strand(asio::make_strand(ex)) {}
    asio::strand<Executor> strand;
    asio::cancellation_signal signal;
    Event done;

    static void abort(const std::shared_ptr<TaskControl>& self) {
        if (!self || self->done.is_set()) return;
        // Emitted on the task's strand: the signal is not thread-safe.
        asio::post(self->strand, [self] { self->signal.emit(asio::cancellation_type::terminal); });
    }
};

template <class T>
struct TaskState : TaskControl {
    using TaskControl::TaskControl;
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
    std::exception_ptr error;
};
}  // namespace detail

// Aborts a task without owning its result; copies share the task.
class AbortHandle {
public:
    AbortHandle() = default;
    explicit AbortHandle(std::shared_ptr<detail::TaskControl> c) : control_(std::move(c)) {}
    void abort() const { detail::TaskControl::abort(control_); }
    bool finished() const { return !control_ || control_->done.is_set(); }

private:
    std::shared_ptr<detail::TaskControl> control_;
};

template <class T = void>
class Task {
public:
    Task() = default;
    Task(Task&&) noexcept = default;
    Task& operator=(Task&& o) noexcept {
        if (this != &o) {
            abort();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~Task() { abort(); }

    void abort() { detail::TaskControl::abort(state_); }
    AbortHandle abort_handle() const { return AbortHandle(state_); }

    // Lets the task run on after this handle is dropped.
    void detach() { state_.reset(); }

    bool valid() const { return state_ != nullptr; }
    bool finished() const { return state_ && state_->done.is_set(); }

    Awaitable<void> wait() const { co_await state_->done.wait(); }
    // True when the task ended before the deadline.
    Awaitable<bool> wait_until(TimePoint t) const { return state_->done.wait_until(t); }
    Awaitable<bool> wait_for(Duration d) const { return state_->done.wait_for(d); }

    // After the task ended: its exception, if it failed or was aborted.
    std::exception_ptr error() const { return state_->error; }

    // Waits for the end and returns the result or rethrows the task's exception.
    Awaitable<T> join() {
        auto s = state_;
        co_await s->done.wait();
        if (s->error) std::rethrow_exception(s->error);
        if constexpr (!std::is_void_v<T>) co_return std::move(*s->value);
    }

private:
    template <class U>
    friend Task<U> spawn(Executor ex, Awaitable<U> work);
    explicit Task(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::TaskState<T>> state_;
};

template <class T>
Task<T> spawn(Executor ex, Awaitable<T> work) {
    auto state = std::make_shared<detail::TaskState<T>>(ex);
    auto on_done = [state](std::exception_ptr e, auto... value) {
        state->error = e;
        if (!e) {
            if constexpr (std::is_void_v<T>)
                state->value.emplace();
            else
                state->value.emplace(std::move(value)...);
        }
        state->done.set();
    };
    asio::co_spawn(state->strand, detail::cancel_safe_tail(std::move(work)),
                   asio::bind_cancellation_slot(state->signal.slot(), std::move(on_done)));
    return Task<T>(state);
}

// Runs `work` as a task of its own and waits for its result. For races of
// `||`: the losing branches are cancelled from whichever thread the winner
// ends on, and a cancellation signal is not thread-safe, so on a caller that
// runs straight on the multi-threaded runtime (not on a strand) a branch that
// is just starting its operation can miss the cancellation and wait forever.
// A task runs on a strand of its own. `work` must own what it uses: an
// aborted caller aborts the task, which then ends on its own.
template <class T>
Awaitable<T> isolated(Awaitable<T> work) {
    auto task = spawn(co_await asio::this_coro::executor, std::move(work));
    co_return co_await task.join();
}

}  // namespace kivo::runtime
