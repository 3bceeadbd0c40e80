#pragma once
// Waiting for whichever of several primitives is ready first, without taking
// anything from any of them until the waiting coroutine runs again.
//
// A parked select registers one Wakeup with every primitive it watches. A
// primitive that becomes ready (a value sent, a channel closed, an event set)
// only fires the wakeup; the value stays where it is. When the coroutine
// resumes it looks at its sources again, in order, and takes from the first
// one that is ready. A coroutine that resumes cancelled takes nothing, so a
// value is never lost to a time-out, an abort or a lost `||` race: it leaves
// its channel only when its receiver is running again.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/wait_queue.hpp"

namespace kivo::runtime {

// The outcome of a select whose deadline passed before any branch was ready.
struct TimedOut {};

struct SelectOptions {
    // None: wait for as long as it takes.
    std::optional<TimePoint> deadline;
    // Branches are looked at in the order they are given, so an earlier one
    // wins when several are ready. With a random start each look begins at a
    // randomly chosen branch instead (and goes on in order, wrapping round).
    bool random_start = false;
};

// A uniformly chosen index below `n` (at least 1): where a hand-written
// select starts looking when several branches may be ready at once.
std::size_t random_index(std::size_t n);

namespace detail {

enum class WakeReason { Ready, TimedOut, Cancelled };

class Wakeup {
public:
    // Any thread, any number of times: the first call decides the reason.
    // The parked coroutine is resumed through its executor, never inline.
    void fire(WakeReason reason = WakeReason::Ready) {
        std::unique_ptr<Resume> handler;
        Executor executor;
        {
            std::lock_guard lock(mutex_);
            if (fired_) return;
            fired_ = true;
            reason_ = reason;
            if (!handler_) return;
            handler = std::move(handler_);
            executor = executor_;
        }
        asio::post(executor, [h = std::move(handler)] { (*h)(); });
    }

    // Parks until the wakeup fires: by a source, by the deadline, or by the
    // caller's cancellation.
    static Awaitable<WakeReason> wait(std::shared_ptr<Wakeup> self, std::optional<TimePoint> deadline) {
        std::optional<asio::steady_timer> timer;
        if (deadline) {
            auto ex = co_await asio::this_coro::executor;
            timer.emplace(ex, *deadline);
            timer->async_wait([self](error_code ec) {
                if (!ec) self->fire(WakeReason::TimedOut);
            });
        }
        // Named, not a temporary: g++ 12 destroys temporaries of a co_await
        // expression twice.
        auto initiation = [self](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            Executor ex = asio::get_associated_executor(handler);
            std::unique_lock lock(self->mutex_);
            if (self->fired_) {
                lock.unlock();
                asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(error_code{}); });
                return;
            }
            if (slot.is_connected())
                slot.assign([self](asio::cancellation_type) { self->fire(WakeReason::Cancelled); });
            self->executor_ = ex;
            self->handler_ = std::make_unique<ResumeHandler<decltype(handler)>>(std::move(handler));
        };
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(std::move(initiation),
                                                                                       asio::use_awaitable);
        if (timer) timer->cancel();
        std::lock_guard lock(self->mutex_);
        co_return self->reason_;
    }

private:
    std::mutex mutex_;
    bool fired_ = false;
    WakeReason reason_ = WakeReason::Ready;
    std::unique_ptr<Resume> handler_;
    Executor executor_;
};

using WakeupPtr = std::shared_ptr<Wakeup>;

// The wakeups registered on one primitive; used under the primitive's mutex.
class Watchers {
public:
    void add(const WakeupPtr& w) { list_.push_back(w); }
    void remove(const WakeupPtr& w) { std::erase(list_, w); }
    void fire_all() {
        for (auto& w : list_) w->fire();
        list_.clear();
    }

private:
    std::vector<WakeupPtr> list_;
};

// A source of a select. Each primitive provides one:
//   using result = ...;                  what a ready branch yields
//   bool enabled() const;                false: the branch is never looked at
//   std::optional<result> poll();        takes the result when ready
//   void subscribe(const WakeupPtr&);    fires it at once when ready, else registers it
//   void unsubscribe(const WakeupPtr&);
template <class... S>
using SelectResult = std::variant<typename S::result..., TimedOut>;

template <class Result, class Tuple, std::size_t... I>
std::optional<Result> poll_sources(Tuple& sources, std::size_t start, std::index_sequence<I...>) {
    constexpr std::size_t n = sizeof...(I);
    std::optional<Result> out;
    if constexpr (n > 0) {
        using Poll = bool (*)(Tuple&, std::optional<Result>&);
        static constexpr Poll polls[] = {+[](Tuple& t, std::optional<Result>& o) {
            auto& source = std::get<I>(t);
            if (!source.enabled()) return false;
            auto ready = source.poll();
            if (!ready) return false;
            o.emplace(std::in_place_index<I>, std::move(*ready));
            return true;
        }...};
        for (std::size_t k = 0; k < n; ++k)
            if (polls[(start + k) % n](sources, out)) break;
    }
    return out;
}

// Keeps one wakeup registered with every enabled source for its lifetime.
template <class Tuple>
class Subscription {
public:
    Subscription(Tuple& sources, WakeupPtr wakeup) : sources_(sources), wakeup_(std::move(wakeup)) {
        std::apply([this](auto&... s) { (this->subscribe(s), ...); }, sources_);
    }
    ~Subscription() {
        std::apply([this](auto&... s) { (this->unsubscribe(s), ...); }, sources_);
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

private:
    template <class S>
    void subscribe(S& s) {
        if (s.enabled()) s.subscribe(wakeup_);
    }
    template <class S>
    void unsubscribe(S& s) {
        if (s.enabled()) s.unsubscribe(wakeup_);
    }
    Tuple& sources_;
    WakeupPtr wakeup_;
};

[[noreturn]] void throw_aborted();

template <class... S>
Awaitable<SelectResult<S...>> select_sources(std::tuple<S...> sources, SelectOptions options) {
    using Result = SelectResult<S...>;
    constexpr std::size_t n = sizeof...(S);
    constexpr auto indices = std::index_sequence_for<S...>{};
    auto start = [&] { return options.random_start && n > 1 ? random_index(n) : std::size_t(0); };
    for (;;) {
        if (auto ready = poll_sources<Result>(sources, start(), indices)) co_return std::move(*ready);
        if (options.deadline && Clock::now() >= *options.deadline) co_return Result(std::in_place_index<n>);
        auto wakeup = std::make_shared<Wakeup>();
        WakeReason reason;
        {
            Subscription<std::tuple<S...>> subscription(sources, wakeup);
            reason = co_await Wakeup::wait(wakeup, options.deadline);
        }
        // Woken, but cancelled before running again (an abort, or the other
        // side of a `||` won): leave every value where it is.
        auto state = co_await asio::this_coro::cancellation_state;
        if (reason == WakeReason::Cancelled || state.cancelled() != asio::cancellation_type::none) throw_aborted();
        if (reason == WakeReason::TimedOut) {
            // A value that raced the deadline is taken rather than left behind.
            if (auto ready = poll_sources<Result>(sources, start(), indices)) co_return std::move(*ready);
            co_return Result(std::in_place_index<n>);
        }
    }
}

}  // namespace detail
}  // namespace kivo::runtime
