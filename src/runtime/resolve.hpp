#pragma once
// Name resolution started from the calling coroutine itself. Asio starts its
// resolver's thread within the first resolution's start, and a start through
// use_awaitable runs after the coroutine has suspended, outside every handler
// of its own: a thread the system refuses there ends the process. Started
// here, the refusal is the caller's error, like any other.

#include <boost/asio/ip/basic_resolver.hpp>
#include <boost/system/system_error.hpp>

#include <memory>
#include <string>
#include <tuple>

#include "core/error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace kivo::runtime {

// `resolver.async_resolve(host, service, flags)`: the error (operation_aborted
// once the resolver is cancelled) and what was found. Throws kivo::Error
// "Could not start a thread" when the resolver's thread cannot start.
template <class Protocol, class ResolverExecutor>
auto resolve(asio::ip::basic_resolver<Protocol, ResolverExecutor>& resolver, const std::string& host,
             const std::string& service, asio::ip::resolver_base::flags flags)
    -> Awaitable<std::tuple<boost::system::error_code,
                            typename asio::ip::basic_resolver<Protocol, ResolverExecutor>::results_type>> {
    using Results = typename asio::ip::basic_resolver<Protocol, ResolverExecutor>::results_type;
    // Shared with the handler, which may run after an aborted caller has gone.
    struct Outcome {
        Event done;
        boost::system::error_code error;
        Results results;
    };
    auto outcome = std::make_shared<Outcome>();
    try {
        resolver.async_resolve(host, service, flags, [outcome](boost::system::error_code error, Results results) {
            outcome->error = error;
            outcome->results = std::move(results);
            outcome->done.set();
        });
    } catch (const boost::system::system_error& e) {
        throw kivo::system_error("Could not start a thread", e.code().value());
    }
    co_await outcome->done.wait();
    co_return std::tuple{outcome->error, std::move(outcome->results)};
}

}  // namespace kivo::runtime
