#pragma once
// An engine on a temporary home with its own runtime and a fake desktop, the
// common ground of the engine test files; each adds the steps it drives.

#include <memory>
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

    test::TempHome home;
    runtime::Runtime runtime{2};
    config::Paths paths;
    std::pair<EngineSender, EngineReceiver> channel;
    App app;
    std::shared_ptr<Desktop> desktop;
    std::unique_ptr<Engine> engine;
};

}  // namespace kivo::daemon::engine
