#pragma once
// Work raced against a deadline, and the branches of Asio's `||` that such a
// race is made of. Kept out of runtime.hpp: the operators' header is heavy,
// and only the few files that race work need it.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <utility>
#include <variant>

#include "runtime/runtime.hpp"

namespace kivo::runtime {

// One branch of `a || b`. Boost 1.81's co_spawn throws from its final hop when
// the branch was cancelled (the other one won), which would end the process;
// every branch of an `||` goes through this.
template <class T>
Awaitable<T> race_branch(Awaitable<T> work) {
    return detail::cancel_safe_tail(std::move(work));
}

// `work`'s result, or nullopt when `deadline` came first; the work has then
// been cancelled and has ended. An exception of the work is rethrown.
template <class T>
Awaitable<std::optional<T>> before(TimePoint deadline, Awaitable<T> work) {
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (race_branch(std::move(work)) || race_branch(sleep_until(deadline)));
    if (first.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(first));
}

}  // namespace kivo::runtime
