#pragma once
// Spawned coroutines that can be aborted and awaited, and the scopes that own
// them.
//
// Each task runs on a strand of its own, directly on the runtime (never on a
// strand of the task that spawned it), and starts by a post: spawning never
// runs any of the child before it returns. Aborting (or dropping the Task)
// raises terminal cancellation: the operation the task is suspended in is
// cancelled, and every later co_await throws, so the task ends at its next
// suspension point. Waiting for a task with a deadline does not consume it: it
// can be waited for again, joined or aborted afterwards.
//
// A task borrows only from a frame that awaits it. A frame that starts tasks
// which use its locals keeps them in a TaskScope and closes the scope before
// it ends (or runs its body through scoped()): closing aborts every task of
// the scope and waits for them, within a deadline.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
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

// The runtime beneath any strands `ex` is layered on.
Executor runtime_executor(Executor ex);

// Starts `work` on the state's strand by a post; `on_end` runs on that strand
// once the task has ended and its result is stored, just before `done` is set.
template <class T, class OnEnd>
void start(const std::shared_ptr<TaskState<T>>& state, Awaitable<T> work, OnEnd on_end) {
    auto on_done = [state, on_end = std::move(on_end)](std::exception_ptr e, auto... value) mutable {
        state->error = e;
        if (!e) {
            if constexpr (std::is_void_v<T>)
                state->value.emplace();
            else
                state->value.emplace(std::move(value)...);
        }
        // Leaves its scope first: whoever sees the task ended sees it gone too.
        on_end();
        state->done.set();
    };
    auto launch = [state, work = std::move(work), on_done = std::move(on_done)]() mutable {
        asio::co_spawn(state->strand, cancel_safe_tail(std::move(work)),
                       asio::bind_cancellation_slot(state->signal.slot(), std::move(on_done)));
    };
    asio::post(state->strand, std::move(launch));
}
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

class TaskScope;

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

    // Lets the task run on after this handle is dropped. A task of a scope
    // still belongs to its scope.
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

    // Set when the task has ended (a select branch).
    const Event* done_event() const { return state_ ? &state_->done : nullptr; }

private:
    template <class U>
    friend Task<U> spawn(Executor ex, Awaitable<U> work);
    friend class TaskScope;
    explicit Task(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `work` as a task on the runtime that `ex` belongs to.
template <class T>
Task<T> spawn(Executor ex, Awaitable<T> work) {
    auto state = std::make_shared<detail::TaskState<T>>(detail::runtime_executor(std::move(ex)));
    detail::start(state, std::move(work), [] {});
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

// Owns the tasks started through it. Closing the scope aborts each task still
// running and waits for all of them; a scope dropped without being closed only
// aborts them. Tasks that end by themselves leave the scope at once.
class TaskScope {
public:
    explicit TaskScope(Executor ex);
    ~TaskScope();
    TaskScope(const TaskScope&) = delete;
    TaskScope& operator=(const TaskScope&) = delete;

    // Starts `work` as a task of this scope. On a closed scope the task is
    // aborted at once (it ends at its first suspension).
    template <class T>
    Task<T> spawn(Awaitable<T> work) {
        auto state = std::make_shared<detail::TaskState<T>>(executor_);
        bool admitted = adopt(state);
        std::weak_ptr<Shared> shared = shared_;
        detail::TaskControl* key = state.get();
        detail::start(state, std::move(work), [shared, key] {
            if (auto s = shared.lock()) s->leave(key);
        });
        Task<T> task(state);
        if (!admitted) task.abort();
        return task;
    }

    // Aborts every task of the scope and waits until all have ended, at most
    // `limit`; true when they all did. Later spawns are aborted at once. The
    // wait runs to its end even when the calling task is aborted meanwhile:
    // that abort takes effect at the caller's next suspension after it. An
    // aborted coroutine throws at every co_await, this one included: a frame
    // that closes its scope after an abort does it through scoped(), or turns
    // asio::this_coro::throw_if_cancelled off around the call.
    Awaitable<bool> close(Duration limit);

    // Aborts every task of the scope without waiting for them; the scope
    // stays open, and close() still waits for those that have not ended.
    void abort_running();

    // Tasks of the scope that have not ended yet.
    std::size_t running() const;

    Executor executor() const { return executor_; }

private:
    struct Shared {
        mutable std::mutex mutex;
        bool closed = false;
        std::unordered_map<detail::TaskControl*, std::shared_ptr<detail::TaskControl>> tasks;
        void leave(detail::TaskControl* key) {
            std::shared_ptr<detail::TaskControl> gone;  // released outside the lock
            std::lock_guard lock(mutex);
            if (auto it = tasks.find(key); it != tasks.end()) {
                gone = std::move(it->second);
                tasks.erase(it);
            }
        }
    };
    bool adopt(std::shared_ptr<detail::TaskControl> control);

    Executor executor_;
    std::shared_ptr<Shared> shared_;
};

namespace detail {
template <class R>
struct ScopedResult {
    std::optional<R> value;
};
template <>
struct ScopedResult<void> {};
}  // namespace detail

// Runs `body(scope)` with a scope of its own, then closes the scope (waiting
// at most `limit`) however the body ended, and only then returns the body's
// result or rethrows its exception. Tasks the body starts in the scope may
// borrow from the body and from the caller's frame.
template <class F>
auto scoped(Duration limit, F body) -> std::invoke_result_t<F&, TaskScope&> {
    using R = typename std::invoke_result_t<F&, TaskScope&>::value_type;
    auto ex = co_await asio::this_coro::executor;
    TaskScope scope(ex);
    std::exception_ptr failure;
    detail::ScopedResult<R> result;
    try {
        if constexpr (std::is_void_v<R>)
            co_await body(scope);
        else
            result.value.emplace(co_await body(scope));
    } catch (...) {
        failure = std::current_exception();
    }
    // The body may have ended by an abort of this task, after which every
    // co_await throws at once: closing must still happen.
    bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await scope.close(limit);
    co_await asio::this_coro::throw_if_cancelled(throwing);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result.value);
}

}  // namespace kivo::runtime
