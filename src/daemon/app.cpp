#include "daemon/app.hpp"

#include "core/crypto.hpp"
#include "core/error.hpp"

namespace kivo::daemon {

App App::create(config::Paths paths, config::Settings settings, credentials::Keys keys, engine::EngineSender tx,
                std::uint16_t port, provider_http::Client http) {
    auto shared_paths = std::make_shared<const config::Paths>(std::move(paths));
    auto key_status = keys.status();
    App app{
        .paths = shared_paths,
        .write_lock = std::make_shared<runtime::FifoMutex>(),
        .repository = store::repository::Repository(shared_paths),
        .settings = std::make_shared<runtime::RwLock<config::Settings>>(std::move(settings)),
        .status = std::make_shared<runtime::RwLock<Status>>(Status::initial(key_status)),
        .tx = std::move(tx),
        .token = uuid_v4(),
        .port = port,
        .cancel = std::make_shared<std::atomic<bool>>(false),
        .keys = std::make_shared<runtime::RwLock<credentials::Keys>>(std::move(keys)),
        .http = std::move(http),
        .review = {},
        .composer = {},
        .conversation = {},
        .feedback = std::make_shared<feedback::SharedState>(),
        .shortcuts = {},
        .limits = {},
    };
    // A session waiting in the save line has no row yet; its recording is
    // not an orphan.
    app.repository.set_audio_in_use([line = app.history_line](std::string_view id) { return line->waiting(id); });
    return app;
}

runtime::Awaitable<config::Settings> App::settings_snapshot() const {
    auto guard = co_await settings->read();
    co_return *guard;
}

runtime::Awaitable<credentials::Keys> App::keys_snapshot() const {
    auto guard = co_await keys->read();
    co_return *guard;
}

runtime::Awaitable<Status> status_snapshot(const App& app) {
    Status copy;
    {
        auto guard = co_await app.status->read();
        copy = *guard;
    }
    {
        auto settings = co_await app.settings->read();
        copy.overlay_preview_enabled = settings->overlay_preview_enabled;
        copy.overlay_shortcuts_enabled = settings->overlay_shortcuts_enabled;
    }
    if (app.shortcuts) {
        // The reader reads files: on the blocking pool, so that a slow disk
        // never holds up the runtime's threads or other status requests.
        auto read = [reader = app.shortcuts, dir = app.paths->config_dir]() -> std::optional<ShortcutLabels> {
            try {
                return reader(dir);
            } catch (...) {
                // A missing or foreign wrapper leaves the labels last read.
                return std::nullopt;
            }
        };
        std::optional<ShortcutLabels> labels;
        try {
            labels = co_await runtime::spawn_blocking(std::move(read));
        } catch (const Error&) {
            // No thread to read them with (a full process table): the status
            // is still answered, with the labels last read.
        }
        if (labels && (labels->dictation != copy.dictation_shortcut || labels->execution != copy.execution_shortcut)) {
            copy.dictation_shortcut = labels->dictation;
            copy.execution_shortcut = labels->execution;
            auto guard = co_await app.status->write();
            guard->dictation_shortcut = std::move(labels->dictation);
            guard->execution_shortcut = std::move(labels->execution);
        }
    }
    co_return copy;
}

}  // namespace kivo::daemon
