#pragma once
// A counting semaphore for coroutines: at most `count` permits out at once,
// waiters served strictly in arrival order. A waiter gives up at its deadline
// or when its coroutine is cancelled, and then never receives a permit.
// Permits are movable, so one can travel with what it guards (an answer
// being sent) and end with it.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/wait_queue.hpp"

namespace kivo::runtime {

class Semaphore {
    struct State : detail::WaitQueue<char> {
        std::size_t available = 0;

        // Under the mutex: hands the free permits to the waiters in order.
        void grant() {
            while (available > 0 && !waiters.empty()) {
                --available;
                finish(waiters.front());
            }
        }
        void release() {
            std::lock_guard lock(mutex);
            ++available;
            grant();
        }
    };

public:
    class Permit {
    public:
        Permit(Permit&& o) noexcept : state_(std::move(o.state_)) {}
        Permit& operator=(Permit&& o) noexcept {
            if (this != &o) {
                release();
                state_ = std::move(o.state_);
            }
            return *this;
        }
        ~Permit() { release(); }

        void release() {
            if (auto s = std::exchange(state_, nullptr)) s->release();
        }

    private:
        friend class Semaphore;
        explicit Permit(std::shared_ptr<State> s) : state_(std::move(s)) {}
        std::shared_ptr<State> state_;
    };

    explicit Semaphore(std::size_t count) : state_(std::make_shared<State>()) { state_->available = count; }

    // A permit now, or nullopt when none is free or others wait for one.
    std::optional<Permit> try_acquire() {
        std::lock_guard lock(state_->mutex);
        if (!state_->waiters.empty() || state_->available == 0) return std::nullopt;
        --state_->available;
        return Permit(state_);
    }

    // A permit, waiting in line for one until `deadline`; nullopt when the
    // deadline came first.
    Awaitable<std::optional<Permit>> acquire_until(TimePoint deadline) {
        auto state = state_;
        decltype(state->enqueue()) node;
        {
            std::lock_guard lock(state->mutex);
            if (state->waiters.empty() && state->available > 0) {
                --state->available;
                co_return Permit(state);
            }
            node = state->enqueue();
        }
        // A permit handed over whose wake-up never ran (the coroutine was
        // destroyed with its runtime) goes back: the semaphore may outlive
        // the runtime, and a lost permit would refuse every later caller.
        struct Unclaimed {
            std::shared_ptr<State> state;
            detail::WaitQueue<char>::NodePtr waiter;
            ~Unclaimed() {
                if (!waiter) return;
                std::lock_guard lock(state->mutex);
                if (waiter->done && waiter->end == detail::WaitEnd::Completed) state->release();
            }
        } unclaimed{state, node};
        auto end = co_await detail::WaitQueue<char>::park(state, node, deadline);
        unclaimed.waiter = nullptr;
        if (end != detail::WaitEnd::Completed) co_return std::nullopt;
        co_return Permit(state);
    }

private:
    std::shared_ptr<State> state_;
};

}  // namespace kivo::runtime
