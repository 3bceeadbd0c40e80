#pragma once
// The single-instance lease on <runtime dir>/daemon.lock, and the guard that
// ties a spawned task's life to its owner.

#include <filesystem>
#include <optional>
#include <variant>

#include "core/file_lock.hpp"
#include "runtime/channel.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"

namespace kivo::daemon::runtime {

using namespace ::kivo::runtime;

class RuntimeLease {
public:
    // Opens (creating at 0600, never truncating, never following a symbolic
    // link) and flocks daemon.lock: 25 non-blocking attempts 1 ms apart.
    // Throws "Could not open daemon lock" (cause: the system error) or
    // "Kivo is already running (runtime directory is locked)".
    static RuntimeLease acquire(const std::filesystem::path& runtime_dir);

    RuntimeLease(RuntimeLease&&) noexcept = default;
    RuntimeLease& operator=(RuntimeLease&&) noexcept;
    // Removes kivo.sock and port (errors ignored), then releases the lock.
    ~RuntimeLease();

    const std::filesystem::path& runtime_dir() const { return runtime_dir_; }

private:
    RuntimeLease(std::filesystem::path dir, FileLock lock) : runtime_dir_(std::move(dir)), lock_(std::move(lock)) {}
    void release() noexcept;
    std::filesystem::path runtime_dir_;
    FileLock lock_;
};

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
    if (cancel.is_set()) co_return std::nullopt;
    auto ex = co_await asio::this_coro::executor;
    Event either;
    auto on_cancel = spawn(ex, [](Event c, Event e) -> Awaitable<void> {
        co_await c.wait();
        e.set();
    }(cancel, either));
    auto on_work = spawn(ex, [](const Task<T>& w, Event e) -> Awaitable<void> {
        co_await w.wait();
        e.set();
    }(work, either));
    co_await either.wait();
    if (cancel.is_set()) co_return std::nullopt;
    co_return co_await work.join();
}

// The same race against a cancellation channel: a value not taken yet, or the
// last sender going away, counts as cancellation, and is looked at first.
template <class T>
Awaitable<std::optional<T>> until_cancelled(TaskGuard guard, Receiver<std::monostate>& cancel, Task<T>& work) {
    TaskGuard owned = std::move(guard);
    auto ready = co_await cancel.recv_for(Duration::zero());
    if (ready.status != RecvStatus::TimedOut) co_return std::nullopt;
    auto ex = co_await asio::this_coro::executor;
    Event either, cancelled;
    auto on_cancel = spawn(ex, [](Receiver<std::monostate>& c, Event fired, Event e) -> Awaitable<void> {
        (void)co_await c.recv();
        fired.set();
        e.set();
    }(cancel, cancelled, either));
    auto on_work = spawn(ex, [](const Task<T>& w, Event e) -> Awaitable<void> {
        co_await w.wait();
        e.set();
    }(work, either));
    co_await either.wait();
    // The watcher may hold a value it has not reported yet: settle it first.
    on_cancel.abort();
    co_await on_cancel.wait();
    if (cancelled.is_set()) co_return std::nullopt;
    co_return co_await work.join();
}

}  // namespace kivo::daemon::runtime
