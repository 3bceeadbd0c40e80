#pragma once
// The engine slot of the daemon. Until the session engine exists, the daemon
// runs the provisional engine below behind the same channel: it carries out
// settings and key reloads, grants restarts (it never has work in flight),
// acknowledges shutdown, and refuses every session action with a clear
// sentence. The real engine replaces it without touching its callers.

#include <functional>

#include "daemon/app.hpp"

namespace kivo::daemon::engine {

inline constexpr const char* kUnavailableReply = "This action is not available in this version of Kivo";

// The engine task body: runs until it has answered Shutdown (or its channel
// closes).
using EngineBody = std::function<runtime::Awaitable<void>(App app, EngineReceiver rx, bool headless)>;

runtime::Awaitable<void> run_provisional(App app, EngineReceiver rx, bool headless);

// The engine's reloads, shared with the real engine when it arrives. They
// never throw: a refused file is reported in the status and the log.
runtime::Awaitable<void> reload_settings(const App& app);
runtime::Awaitable<void> reload_keys(const App& app);

}  // namespace kivo::daemon::engine
