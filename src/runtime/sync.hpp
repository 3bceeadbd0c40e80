#pragma once
// Asynchronous locks and a one-time event. Waiters are served strictly in
// arrival order; a cancelled waiter leaves the queue and never receives a lock.
// Guards are movable, so a guard can travel into a blocking-pool job and be
// released there.

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "runtime/wait_queue.hpp"
#include "runtime/wakeup.hpp"

namespace kivo::runtime {

namespace detail {

enum class LockMode { Read, Write };

class LockState : public WaitQueue<LockMode> {
public:
    int readers = 0;
    bool writer = false;

    // Under the mutex: hands the lock to the head of the queue while it fits.
    void grant() {
        while (!waiters.empty()) {
            auto node = waiters.front();
            if (node->payload == LockMode::Write) {
                if (writer || readers > 0) return;
                writer = true;
                finish(node);
                return;
            }
            if (writer) return;
            ++readers;
            finish(node);
        }
    }

    void release(LockMode mode) {
        std::lock_guard lock(mutex);
        if (mode == LockMode::Write)
            writer = false;
        else
            --readers;
        grant();
    }

    bool try_acquire(LockMode mode) {
        // Under the mutex. Newcomers never overtake a parked waiter.
        if (!waiters.empty() || writer) return false;
        if (mode == LockMode::Write) {
            if (readers > 0) return false;
            writer = true;
        } else {
            ++readers;
        }
        return true;
    }

    static Awaitable<void> acquire(std::shared_ptr<LockState> state, LockMode mode) {
        decltype(state->enqueue()) node;
        {
            std::lock_guard lock(state->mutex);
            if (state->try_acquire(mode)) co_return;
            node = state->enqueue(mode);
        }
        co_await park(state, node);
    }

protected:
    void on_waiter_removed() override { grant(); }
};

class LockGuardBase {
public:
    LockGuardBase() = default;
    LockGuardBase(std::shared_ptr<LockState> s, LockMode m) : state_(std::move(s)), mode_(m) {}
    LockGuardBase(LockGuardBase&& o) noexcept : state_(std::move(o.state_)), mode_(o.mode_) {}
    LockGuardBase& operator=(LockGuardBase&& o) noexcept {
        if (this != &o) {
            unlock();
            state_ = std::move(o.state_);
            mode_ = o.mode_;
        }
        return *this;
    }
    ~LockGuardBase() { unlock(); }

    void unlock() {
        if (auto s = std::exchange(state_, nullptr)) s->release(mode_);
    }
    bool owns_lock() const { return state_ != nullptr; }

private:
    std::shared_ptr<LockState> state_;
    LockMode mode_ = LockMode::Write;
};

}  // namespace detail

// FIFO mutex. `lock()` suspends; the guard unlocks on destruction or unlock().
class FifoMutex {
public:
    class Guard : public detail::LockGuardBase {
        using LockGuardBase::LockGuardBase;
    };

    FifoMutex() : state_(std::make_shared<detail::LockState>()) {}

    Awaitable<Guard> lock() {
        auto state = state_;
        co_await detail::LockState::acquire(state, detail::LockMode::Write);
        co_return Guard(state, detail::LockMode::Write);
    }

    std::optional<Guard> try_lock() {
        std::lock_guard lock(state_->mutex);
        if (!state_->try_acquire(detail::LockMode::Write)) return std::nullopt;
        return Guard(state_, detail::LockMode::Write);
    }

private:
    std::shared_ptr<detail::LockState> state_;
};

// Read-write lock owning the value it protects. Readers share; a writer waits
// for the readers before it and keeps later readers out (no writer starvation).
template <class T>
class RwLock {
public:
    class ReadGuard : public detail::LockGuardBase {
    public:
        ReadGuard(std::shared_ptr<detail::LockState> s, const T* v)
            : LockGuardBase(std::move(s), detail::LockMode::Read), value_(v) {}
        const T& operator*() const { return *value_; }
        const T* operator->() const { return value_; }

    private:
        const T* value_;
    };
    class WriteGuard : public detail::LockGuardBase {
    public:
        WriteGuard(std::shared_ptr<detail::LockState> s, T* v)
            : LockGuardBase(std::move(s), detail::LockMode::Write), value_(v) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        T* value_;
    };

    template <class... A>
    explicit RwLock(A&&... args)
        : state_(std::make_shared<detail::LockState>()), value_(std::forward<A>(args)...) {}

    Awaitable<ReadGuard> read() {
        co_await detail::LockState::acquire(state_, detail::LockMode::Read);
        co_return ReadGuard(state_, &value_);
    }
    Awaitable<WriteGuard> write() {
        co_await detail::LockState::acquire(state_, detail::LockMode::Write);
        co_return WriteGuard(state_, &value_);
    }
    std::optional<ReadGuard> try_read() {
        std::lock_guard lock(state_->mutex);
        if (!state_->try_acquire(detail::LockMode::Read)) return std::nullopt;
        return ReadGuard(state_, &value_);
    }
    std::optional<WriteGuard> try_write() {
        std::lock_guard lock(state_->mutex);
        if (!state_->try_acquire(detail::LockMode::Write)) return std::nullopt;
        return WriteGuard(state_, &value_);
    }

private:
    std::shared_ptr<detail::LockState> state_;
    T value_;
};

class Event;
namespace detail {
struct EventSource;
Awaitable<bool> wait_uncancellable(const Event& event, TimePoint deadline);
}  // namespace detail

// Set once, awaited by any number of coroutines.
class Event {
public:
    Event() : state_(std::make_shared<State>()) {}

    void set() {
        std::lock_guard lock(state_->mutex);
        state_->is_set = true;
        while (!state_->waiters.empty()) state_->finish(state_->waiters.front());
        state_->watchers.fire_all();
    }
    bool is_set() const {
        std::lock_guard lock(state_->mutex);
        return state_->is_set;
    }
    Awaitable<void> wait() const { co_await wait_impl(state_, std::nullopt, true); }
    // True when the event was set before the deadline.
    Awaitable<bool> wait_until(TimePoint deadline) const { return wait_impl(state_, deadline, true); }
    Awaitable<bool> wait_for(Duration d) const { return wait_impl(state_, Clock::now() + d, true); }

private:
    friend struct detail::EventSource;
    friend Awaitable<bool> detail::wait_uncancellable(const Event&, TimePoint);

    struct State : detail::WaitQueue<char> {
        bool is_set = false;
        detail::Watchers watchers;
    };

    static Awaitable<bool> wait_impl(std::shared_ptr<State> state, std::optional<TimePoint> deadline,
                                     bool cancellable) {
        decltype(state->enqueue()) node;
        {
            std::lock_guard lock(state->mutex);
            if (state->is_set) co_return true;
            node = state->enqueue();
        }
        auto end = co_await detail::WaitQueue<char>::park(state, node, deadline, cancellable);
        co_return end == detail::WaitEnd::Completed;
    }

    std::shared_ptr<State> state_;
};

namespace detail {

// The select source of an event: ready once it is set.
struct EventSource {
    using result = std::monostate;
    std::shared_ptr<Event::State> state;

    bool enabled() const { return state != nullptr; }
    std::optional<result> poll() {
        std::lock_guard lock(state->mutex);
        if (state->is_set) return result();
        return std::nullopt;
    }
    void subscribe(const WakeupPtr& w) {
        std::lock_guard lock(state->mutex);
        if (state->is_set)
            w->fire();
        else
            state->watchers.add(w);
    }
    void unsubscribe(const WakeupPtr& w) {
        std::lock_guard lock(state->mutex);
        state->watchers.remove(w);
    }
    static EventSource of(const Event& e) { return {e.state_}; }
};

// Waits for the event until the deadline even when the calling coroutine is
// cancelled meanwhile; true when it was set.
inline Awaitable<bool> wait_uncancellable(const Event& event, TimePoint deadline) {
    return Event::wait_impl(event.state_, deadline, false);
}

}  // namespace detail

}  // namespace kivo::runtime
