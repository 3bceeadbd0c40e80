#pragma once
// How long the engine's own road (a press, a release, a paste) waits for the
// personal dictionary. A dictionary read can be slow (a huge or changed file,
// a long operation ahead in the writer lock's queue); the dictation must not
// be: past the bound it goes on without the dictionary, and the read goes on
// by itself in the background, so the cache has it for the next time.

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "core/log.hpp"
#include "dictionary/service.hpp"
#include "runtime/task.hpp"

namespace kivo::daemon::engine {

// `op(service)`'s value, or nullopt when it took longer than `wait` (the
// daemon's Limits::dictionary_wait; logged as dictionary_wait_exceeded with
// `purpose`); its error when it failed in time. The task that runs it owns
// the service and belongs to `scope`.
template <class Op>
auto within_dictionary_wait(runtime::TaskScope& scope, dictionary::Service service, Op op, std::string_view purpose,
                            std::chrono::milliseconds wait)
    -> runtime::Awaitable<std::optional<typename decltype(op(service))::value_type>> {
    using T = typename decltype(op(service))::value_type;
    auto run = [](dictionary::Service owned, Op call) -> runtime::Awaitable<T> {
        auto work = call(owned);
        co_return co_await std::move(work);
    };
    auto task = scope.spawn(run(std::move(service), std::move(op)));
    bool ended = co_await task.wait_for(wait);
    if (!ended) {
        task.abort();
        log::warn("kivo::daemon::engine", "dictionary_wait_exceeded", {{"purpose", purpose}});
        co_return std::nullopt;
    }
    if (auto error = task.error()) std::rethrow_exception(error);
    auto value = co_await task.join();
    co_return std::optional<T>(std::move(value));
}

}  // namespace kivo::daemon::engine
