// Settings and key reloads, and the restart gate.

#include <chrono>

#include "config/settings.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "daemon/engine/engine.hpp"
#include "desktop/page_title.hpp"
#include "runtime/attempt.hpp"

namespace kivo::daemon::engine {

namespace {

// A settings file that cannot be opened for a passing reason is tried again
// this often before the failure is reported like any other.
constexpr unsigned kSettingsRetries = 20;
constexpr auto kSettingsRetryPause = std::chrono::milliseconds(500);

runtime::Awaitable<void> reload_settings_after(EngineSender tx, runtime::Duration pause) {
    co_await runtime::sleep_for(pause);
    auto [ack_tx, ack_rx] = runtime::oneshot<std::monostate>();
    Envelope reload = envelope::SettingsChanged{std::move(ack_tx)};
    auto send = tx.send(std::move(reload));
    (void)co_await std::move(send);
}

}  // namespace

runtime::Awaitable<void> Engine::reload_config_later() {
    if (settings_retry_.valid() && !settings_retry_.finished()) co_return;
    auto* tasks = co_await scope();
    settings_retry_ = tasks->spawn(reload_settings_after(app_.tx, kSettingsRetryPause));
}

runtime::Awaitable<void> Engine::reload_config() {
    std::exception_ptr failure;
    bool changed = false;
    std::uint64_t retention_limit = 0;
    {
        // Readers wait while the file is read: none sees a half-applied reload.
        auto settings = co_await app_.settings->write();
        try {
            auto load = [paths = app_.paths] {
                auto loaded = config::Settings::load_existing(*paths);
                loaded.validate();
                return loaded;
            };
            auto loaded = co_await runtime::spawn_blocking(std::move(load));
            if (loaded.to_json() != settings->to_json()) {
                *settings = std::move(loaded);
                changed = true;
            }
            retention_limit = settings->retention_limit;
        } catch (...) {
            runtime::rethrow_if_aborted();
            failure = std::current_exception();
        }
    }
    // No descriptor or memory to spare for a moment (a burst of clients) says
    // nothing about the file: it is read again shortly, and the settings and
    // their status stay as they are meanwhile.
    auto deferred = find_error<config::SettingsReadDeferred>(failure);
    if (deferred && settings_retries_ < kSettingsRetries) {
        ++settings_retries_;
        log::warn(kTarget, "settings_reload_deferred",
                  {{"error", deferred->message()}, {"cause", deferred->causes().front()}, {"attempt", settings_retries_}});
        co_await reload_config_later();
        std::rethrow_exception(failure);
    }
    if (!failure && settings_retries_ > 0) log::info(kTarget, "settings_reload_recovered", {{"attempts", settings_retries_}});
    settings_retries_ = 0;
    if (failure) {
        auto text = "Config edit not applied: " + message_of(failure) + ". Keeping the last valid settings.";
        auto status = co_await app_.status->write();
        if (status->config_error != text) {
            log::warn(kTarget, "settings_reload_failed", {{"error", message_of(failure)}});
            status->config_error = std::move(text);
        }
        std::rethrow_exception(failure);
    }
    {
        auto status = co_await app_.status->write();
        status->config_error.reset();
    }
    if (!changed) co_return;
    log::info(kTarget, "settings_reloaded");
    co_await apply_settings_change(retention_limit, "Settings reloaded; microphone unavailable: ");
}

runtime::Awaitable<void> Engine::apply_settings_change(std::uint64_t retention_limit,
                                                       std::string microphone_unavailable) {
    co_await apply_retention(retention_limit);
    if (auto error = co_await reconcile_warm_reported()) {
        auto status = co_await app_.status->write();
        status->message = std::move(microphone_unavailable) + *error;
    }
}

// Trims the history to the limit in force; a failure is reported in the status,
// never thrown: the settings themselves were applied.
runtime::Awaitable<void> Engine::apply_retention(std::uint64_t limit) {
    auto pruned = co_await runtime::attempt(app_.repository.prune(limit));
    if (pruned) co_return;
    log::warn(kTarget, "retention_reconcile_failed", {{"error", *pruned.error}});
    auto status = co_await app_.status->write();
    status->message = "Could not apply retention limit: " + *pruned.error;
}

runtime::Awaitable<void> Engine::reload_keys() {
    auto load = [paths = app_.paths] { return credentials::Keys::load(*paths); };
    auto keys = co_await runtime::spawn_blocking(std::move(load));
    auto presence = keys.status();
    {
        auto status = co_await app_.status->write();
        status->keys = presence;
    }
    {
        auto shared = co_await app_.keys->write();
        *shared = std::move(keys);
    }
    log::info(kTarget, "keys_reloaded");
}

runtime::Awaitable<void> Engine::grant_restart_if_safe() {
    GateView view{.waiter = restart_waiter_.has_value(),
                  .waiter_gone = restart_waiter_ && restart_waiter_->receiver_gone(),
                  .capturing = live_.recording.has_value(),
                  .pipeline = live_.pipeline.valid(),
                  .continue_after = live_.continue_after};
    if (view.waiter && !view.waiter_gone && !view.capturing && !view.pipeline && !view.continue_after) {
        auto status = co_await app_.status->read();
        view.phase = status->phase;
    }
    switch (gate_step(view)) {
        case GateStep::Nothing:
        case GateStep::Wait:
            co_return;
        case GateStep::DropWaiter:
            restart_waiter_.reset();
            co_return;
        case GateStep::CheckComposer:
            break;
    }

    if (auto stale = co_await app_.composer.stale_id(kComposerStaleAfter)) {
        auto now = runtime::Clock::now();
        if (!composer_check_due(composer_checked_at_, now)) co_return;
        composer_checked_at_ = now;
        bool open;
        try {
            auto marker = desktop::composer_title_marker(*stale);
            open = co_await desktop_->has_window_with_title(std::move(marker));
        } catch (...) {
            runtime::rethrow_if_aborted();
            log::warn(kTarget, "composer_window_check_failed",
                      {{"composer_id", *stale}, {"error", message_of(std::current_exception())}});
            co_return;
        }
        if (open) co_return;
        if (co_await app_.composer.discard_if_stale(*stale, kComposerStaleAfter))
            log::info(kTarget, "closed_composer_draft_reconciled", {{"composer_id", *stale}});
    }
    if (co_await app_.composer.has_active()) co_return;
    // The desktop query above may have taken a while: the waiter is looked at again.
    if (!restart_waiter_) co_return;

    // Granted only once the answer reached its client: a client that left
    // meanwhile reserved nothing.
    auto waiter = std::move(*restart_waiter_);
    restart_waiter_.reset();
    if (!waiter.send(Json{{"ok", true}})) co_return;
    restart_pending_ = true;
    log::info(kTarget, "restart_gate_ready");
}

}  // namespace kivo::daemon::engine
