#pragma once
// Waiting for the first of several things, none of which is lost:
//
//   auto r = co_await runtime::select({.deadline = t}, requests, updates, when(streaming, stream_task));
//   switch (r.index()) {
//       case 0: auto& request = std::get<0>(r); ...  // std::optional<T>: nullopt = closed and drained
//       case 2: ...                                  // std::monostate: the task has ended
//       case 3: ...                                  // runtime::TimedOut: the deadline passed first
//   }
//
// Branches: a Receiver<T> or OneShotReceiver<T> (yields std::optional<T>, empty
// once the channel is closed, or the one-shot sender went away without
// sending), a Task<T> or an Event (yield std::monostate once ended or set), or
// `when(condition, branch)`, which takes part only while the condition holds.
// A Receiver without a channel never fires either. The result's index is the
// branch's position; one past the last is the deadline.
//
// Only the branch that is returned gives anything up: the values of the others
// stay in their channels, also when the select is aborted or times out. Never
// race a receive against something else with `||`: the losing side of `||`
// may have taken its value already; select is the race that loses nothing.

#include <concepts>
#include <type_traits>

#include "runtime/channel.hpp"
#include "runtime/sync.hpp"
#include "runtime/task.hpp"
#include "runtime/wakeup.hpp"

namespace kivo::runtime {

template <class B>
struct When {
    B* branch;  // null: left out
};

// The branch takes part only while `condition` holds.
template <class B>
When<B> when(bool condition, B& branch) {
    return When<B>{condition ? &branch : nullptr};
}

namespace detail {

template <class T>
ReceiverSource<T> source_of(Receiver<T>& rx) {
    return rx.source();
}
template <class T>
OneShotSource<T> source_of(OneShotReceiver<T>& rx) {
    return rx.source();
}
inline EventSource source_of(const Event& e) { return EventSource::of(e); }
template <class T>
EventSource source_of(const Task<T>& task) {
    auto* done = task.done_event();
    return done ? EventSource::of(*done) : EventSource{};
}
template <class B>
auto source_of(When<B> w) {
    using Source = decltype(source_of(*w.branch));
    return w.branch ? source_of(*w.branch) : Source{};
}

template <class B>
using SourceOf = decltype(source_of(std::declval<B>()));

}  // namespace detail

template <class... B>
using Selected = detail::SelectResult<detail::SourceOf<B>...>;

template <class... B>
Awaitable<Selected<B...>> select(SelectOptions options, B&&... branches) {
    return detail::select_sources(std::tuple(detail::source_of(std::forward<B>(branches))...), options);
}

template <class First, class... B>
    requires(!std::same_as<std::remove_cvref_t<First>, SelectOptions>)
Awaitable<Selected<First, B...>> select(First&& first, B&&... branches) {
    return select(SelectOptions{}, std::forward<First>(first), std::forward<B>(branches)...);
}

}  // namespace kivo::runtime
