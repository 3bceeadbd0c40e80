/*
 * Runs a reduced engine loop and the two reload steps it relies on. Messages are taken from the
 * channel one at a time, so a reload has finished before the next message is looked at. The
 * reloads load on the blocking pool, then replace the shared settings or keys and note the outcome
 * in the shared status; session requests get a fixed refusal.
 */
#include "daemon/engine.hpp"

#include "core/error.hpp"
#include "core/log.hpp"
#include "daemon/dispatch.hpp"

namespace kivo::daemon::engine {

namespace {

constexpr const char* kTarget = "kivo::daemon";

}  // namespace

runtime::Awaitable<void> reload_settings(const App& app) {
    auto paths = app.paths;
    std::exception_ptr failure;
    std::optional<config::Settings> loaded;
    try {
        // Loading and validation both finish on a separate value before the live settings are
        // touched, so a file that parses but fails validation changes nothing.
        auto job = [paths] {
            auto s = config::Settings::load_existing(*paths);
            s.validate();
            return s;
        };
        loaded.emplace(co_await runtime::spawn_blocking(std::move(job)));
    } catch (...) {
        // Lets a cancelled task unwind instead of reporting the cancellation as a bad file. The
        // failure is kept for later because co_await is not allowed inside a catch handler, and
        // reporting it needs the status.
        runtime::rethrow_if_aborted();
        failure = std::current_exception();
    }
    if (loaded) {
        {
            // Settings and status are each held in a block of their own, so the two are not held
            // together.
            auto settings = co_await app.settings->write();
            *settings = std::move(*loaded);
        }
        {
            auto status = co_await app.status->write();
            status->config_error.reset();
        }
        log::info(kTarget, "settings_reloaded");
        co_return;
    }
    auto reason = kivo::message_of(failure);
    {
        auto status = co_await app.status->write();
        status->config_error = "Config edit not applied: " + reason + ". Keeping the last valid settings.";
    }
    log::warn(kTarget, "settings_reload_failed", {{"error", reason}});
}

runtime::Awaitable<void> reload_keys(const App& app) {
    auto paths = app.paths;
    try {
        auto job = [paths] { return credentials::Keys::load(*paths); };
        auto keys = co_await runtime::spawn_blocking(std::move(job));
        // Taken before the keys are moved into the shared slot below; the status and the log
        // receive this summary, not the keys.
        auto presence = keys.status();
        {
            auto guard = co_await app.keys->write();
            *guard = std::move(keys);
        }
        {
            auto status = co_await app.status->write();
            status->keys = presence;
        }
        log::info(kTarget, "keys_reloaded", {{"cerebras", presence.cerebras}, {"soniox", presence.soniox}});
    } catch (...) {
        runtime::rethrow_if_aborted();
        log::warn(kTarget, "keys_reload_failed", {{"error", kivo::message_of(std::current_exception())}});
    }
}

runtime::Awaitable<void> run_provisional(App app, EngineReceiver rx, bool headless) {
    using protocol::Action;
    // Ends when the channel closes as well as on Shutdown, which is acknowledged before the loop
    // is left, so its sender is not kept waiting.
    while (auto message = co_await rx.recv()) {
        if (auto* m = std::get_if<envelope::Shutdown>(&*message)) {
            m->reply.send({});
            co_return;
        }
        if (auto* m = std::get_if<envelope::SettingsChanged>(&*message)) {
            co_await reload_settings(app);
            m->reply.send({});
        } else if (auto* m = std::get_if<envelope::KeysChanged>(&*message)) {
            co_await reload_keys(app);
            m->reply.send({});
        } else if (auto* m = std::get_if<envelope::Request>(&*message)) {
            // Its caller gave up waiting (the dispatcher's limit passed): acting
            // now would carry out a request that was already answered as
            // timed out.
            if (m->abandoned()) continue;
            auto action = m->request.action;
            log::info(kTarget, "control_received", {{"action", std::string(protocol::as_str(action))}});
            if (action == Action::ReloadConfig) {
                co_await reload_settings(app);
                // reload_settings returns nothing and does not throw for a bad file, so the
                // outcome is read back from `config_error`, which it has just set or cleared.
                auto status = co_await app.status->read();
                m->reply.send(status->config_error ? error_reply(*status->config_error) : Json{{"ok", true}});
            } else if (action == Action::ReloadKeys) {
                co_await reload_keys(app);
                m->reply.send(Json{{"ok", true}});
            } else if (action == Action::PrepareRestart || action == Action::AbortRestart) {
                // Nothing is ever in flight here, so a restart is always safe.
                m->reply.send(Json{{"ok", true}});
            } else {
                m->reply.send(error_reply(kUnavailableReply));
            }
        } else if (auto* m = std::get_if<envelope::MicrophoneTest>(&*message)) {
            m->reply.send(error_reply(kUnavailableReply));
        } else if (auto* m = std::get_if<envelope::ConversationMessage>(&*message)) {
            m->reply.send(error_reply(kUnavailableReply));
        } else if (auto* m = std::get_if<envelope::ComposerSend>(&*message)) {
            m->reply.send(error_reply(kUnavailableReply));
        } else if (auto* m = std::get_if<envelope::ComposerClose>(&*message)) {
            m->reply.send(error_reply(kUnavailableReply));
        }
        // Notices without a reply have no session to apply to here.
    }
}

}  // namespace kivo::daemon::engine
