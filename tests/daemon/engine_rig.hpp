#pragma once
// An engine on a temporary home with its own runtime and a fake desktop, the
// common ground of the engine test files; each adds the steps it drives.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "daemon/engine/engine.hpp"
#include "support/support.hpp"

namespace kivo::daemon::engine {

// A task body that ends at once, for a stream's half that has no work.
inline runtime::Awaitable<void> nothing() { co_return; }

template <class Desktop>
struct EngineRig {
    explicit EngineRig(bool headless)
        : paths(config::Paths::discover()),
          channel(engine_channel()),
          app(App::create(paths, config::Settings::defaults(), credentials::Keys{}, channel.first, 0)),
          desktop(std::make_shared<Desktop>()),
          engine(std::make_unique<Engine>(app, headless)) {
        engine->set_desktop(desktop);
    }
    ~EngineRig() {
        engine.reset();
        runtime.shutdown();
    }

    template <class T>
    T on(runtime::Awaitable<T> step) {
        return runtime.block_on(std::move(step));
    }
    Status status() {
        return on([](App app) -> runtime::Awaitable<Status> {
            auto guard = co_await app.status->read();
            co_return *guard;
        }(app));
    }
    void set_status(const std::function<void(Status&)>& change) {
        on([](App app, std::function<void(Status&)> change) -> runtime::Awaitable<void> {
            auto guard = co_await app.status->write();
            change(*guard);
        }(app, change));
    }
    void settings(const std::function<void(config::Settings&)>& change) {
        on([](App app, std::function<void(config::Settings&)> change) -> runtime::Awaitable<void> {
            auto guard = co_await app.settings->write();
            change(*guard);
        }(app, change));
    }
    // A request as the dispatcher posts it, received at `at`; its reply (null
    // when none came).
    Json request(protocol::Action action, runtime::TimePoint at = runtime::Clock::now(),
                 std::optional<std::string> session_id = std::nullopt) {
        auto [tx, rx] = runtime::oneshot<Json>();
        protocol::Request r;
        r.action = action;
        r.session_id = std::move(session_id);
        on(engine->handle(Envelope(envelope::Request{r, at, std::move(tx)})));
        return rx.close().value_or(Json());
    }
    Json request(protocol::Action action, std::optional<std::string> session_id) {
        return request(action, runtime::Clock::now(), std::move(session_id));
    }

    test::TempHome home;
    runtime::Runtime runtime{2};
    config::Paths paths;
    std::pair<EngineSender, EngineReceiver> channel;
    App app;
    std::shared_ptr<Desktop> desktop;
    std::unique_ptr<Engine> engine;
};

}  // namespace kivo::daemon::engine
