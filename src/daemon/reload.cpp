#include "daemon/reload.hpp"

namespace kivo::daemon {

runtime::Awaitable<void> reload_task(runtime::Receiver<Ping> pings, engine::EngineSender tx, ReloadKind kind,
                                     std::chrono::milliseconds quiet) {
    for (;;) {
        if (!co_await pings.recv()) co_return;
        // The quiet period restarts with every ping of a burst.
        for (;;) {
            auto next = co_await pings.recv_for(quiet);
            if (next.status == runtime::RecvStatus::Closed) co_return;
            if (next.status == runtime::RecvStatus::TimedOut) break;
        }
        auto [ack_tx, ack_rx] = runtime::oneshot<std::monostate>();
        engine::Envelope message = kind == ReloadKind::Settings
                                       ? engine::Envelope(engine::envelope::SettingsChanged{std::move(ack_tx)})
                                       : engine::Envelope(engine::envelope::KeysChanged{std::move(ack_tx)});
        if (!co_await tx.send(std::move(message))) co_return;
        if (!co_await ack_rx.recv()) co_return;
    }
}

}  // namespace kivo::daemon
