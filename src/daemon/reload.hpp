#pragma once
// The settings and key reload tasks: bursts of watcher pings become one
// reload, asked of the engine after a quiet period.

#include <chrono>
#include <variant>

#include "daemon/engine/envelope.hpp"

namespace kivo::daemon {

using Ping = std::monostate;
inline constexpr std::chrono::milliseconds kQuietPeriod{250};

enum class ReloadKind { Settings, Keys };

// Runs until the ping channel closes, the engine channel closes or the engine
// drops an acknowledgement; logs nothing (the engine reports the reload).
runtime::Awaitable<void> reload_task(runtime::Receiver<Ping> pings, engine::EngineSender tx, ReloadKind kind,
                                     std::chrono::milliseconds quiet = kQuietPeriod);

}  // namespace kivo::daemon
