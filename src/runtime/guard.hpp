#pragma once
// The guard that ties a spawned task's life to its owner, and the race of a
// guarded task against a cancellation signal.

#include <optional>
#include <variant>

#include "runtime/channel.hpp"
#include "runtime/select.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace kivo::runtime {

// Dropping the guard aborts the task; it never waits for it.
class TaskGuard {
public:
    TaskGuard() = default;
    template <class T>
    explicit TaskGuard(const Task<T>& task) : handle_(task.abort_handle()) {}
    TaskGuard(TaskGuard&&) noexcept = default;
    TaskGuard& operator=(TaskGuard&& o) noexcept {
        if (this != &o) {
            handle_.abort();
            handle_ = std::move(o.handle_);
            o.handle_ = AbortHandle();
        }
        return *this;
    }
    ~TaskGuard() { handle_.abort(); }

    void abort() const { handle_.abort(); }

private:
    AbortHandle handle_;
};

// Races `cancel` (looked at first) against `work`: the work's result when it
// ends first, nullopt when the cancellation comes first. Either way the guard
// is consumed, aborting the task.
template <class T>
Awaitable<std::optional<T>> until_cancelled(TaskGuard guard, Event cancel, Task<T>& work) {
    TaskGuard owned = std::move(guard);
    auto first = co_await select(cancel, work);
    if (first.index() == 0) co_return std::nullopt;
    co_return co_await work.join();
}

// The same race against a cancellation channel: a value, or the last sender
// going away, counts as cancellation, and is looked at first.
template <class T>
Awaitable<std::optional<T>> until_cancelled(TaskGuard guard, Receiver<std::monostate>& cancel, Task<T>& work) {
    TaskGuard owned = std::move(guard);
    auto first = co_await select(cancel, work);
    if (first.index() == 0) co_return std::nullopt;
    co_return co_await work.join();
}

}  // namespace kivo::runtime
