#pragma once
// A step whose failure is reported and gone on from. `attempt` awaits the
// work and hands back its value, or the sentence of what it threw. An abort is
// never such a failure: it goes on up, so a cancelled task ends instead of
// carrying on (or retrying in a spin) as if a step had merely failed.

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/error.hpp"
#include "runtime/runtime.hpp"

namespace kivo::runtime {

template <class T>
struct Attempt {
    std::optional<T> value;            // the work's result, when it finished
    std::optional<std::string> error;  // what it threw otherwise, as a sentence

    explicit operator bool() const { return !error; }
};

template <>
struct Attempt<void> {
    std::optional<std::string> error;

    explicit operator bool() const { return !error; }
};

// Awaits `work`; its value or its error's sentence (message_of). Rethrows an
// abort (operation_aborted) as it is.
template <class T>
Awaitable<Attempt<T>> attempt(Awaitable<T> work) {
    Attempt<T> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
        } else {
            auto value = co_await std::move(work);
            outcome.value.emplace(std::move(value));
        }
    } catch (...) {
        rethrow_if_aborted();
        outcome.error = message_of(std::current_exception());
    }
    co_return outcome;
}

}  // namespace kivo::runtime
