#pragma once
// The daemon's routes called as the frame calls them (plain values in, a
// response out) over a real shared state in a temporary home. Without an
// engine body, the engine channel's receiver stays in the rig: a test reads
// what the routes sent, or leaves the channel unanswered.

#include <functional>
#include <string>
#include <utility>

#include "daemon/app.hpp"
#include "daemon/http/http.hpp"
#include "daemon/http/route_error.hpp"
#include "harness.hpp"
#include "http/message.hpp"
#include "runtime/task.hpp"
#include "engine_inbox.hpp"

namespace kivo::daemon::testing {

namespace web = ::kivo::http;

struct RouteRig {
    explicit RouteRig(engine::EngineBody body = nullptr, Limits limits = {}) : core(std::move(body), limits) {}

    // The route's answer as the route table gives it: a refusal the route
    // throws (its own, or the body readers') is the answer sent.
    web::Response call(runtime::Awaitable<web::Response> route) {
        return core.runtime.block_on(http::answer(std::move(route)));
    }
    template <class T>
    T run(runtime::Awaitable<T> work) {
        return core.runtime.block_on(std::move(work));
    }

    // Every message the engine would have received so far.
    std::vector<Envelope> sent() {
        std::vector<Envelope> out;
        while (auto message = core.channel.second.try_recv()) out.push_back(std::move(*message));
        return out;
    }

    // The route's answer while the test plays the engine: `engine` gets the
    // message the route sent (and may answer it, or drop its reply).
    web::Response with_engine(runtime::Awaitable<web::Response> route, std::function<void(Envelope)> engine) {
        auto play = [](runtime::Awaitable<web::Response> route, EngineReceiver& rx,
                       std::function<void(Envelope)> engine) -> runtime::Awaitable<web::Response> {
            auto ex = co_await boost::asio::this_coro::executor;
            auto task = runtime::spawn(ex, http::answer(std::move(route)));
            auto message = co_await rx.recv();
            if (message) engine(std::move(*message));
            co_return co_await task.join();
        };
        return core.runtime.block_on(play(std::move(route), core.channel.second, std::move(engine)));
    }

    App& app() { return core.app; }
    const config::Paths& paths() const { return core.paths; }

    CoreHarness core;
};

inline Json body_of(const web::Response& r) { return Json::parse(r.payload()); }

}  // namespace kivo::daemon::testing
