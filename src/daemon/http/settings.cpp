// The settings and provider-key routes. Both resources travel with a revision
// (ETag out, If-Match back), so a page never overwrites what another window,
// the installer or a hand edit saved since it last read.

#include <string>
#include <utility>

#include "config/settings.hpp"
#include "config/settings_load.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/user_file.hpp"
#include "credentials/keys.hpp"
#include "daemon/app.hpp"
#include "daemon/http/http.hpp"
#include "daemon/http/route_error.hpp"
#include "http/body.hpp"
#include "install_config/install_config.hpp"
#include "webapp/open.hpp"

namespace kivo::daemon::http {

namespace web = ::kivo::http;

namespace {

constexpr const char* kTarget = "kivo::daemon";

// A settings document the page must mend: {"error", "ok": false}.
RouteError settings_refusal(const Error& e) { return BadRequest(e.message(), Json{{"ok", false}}); }

Response settings_document(const config::Settings& settings) {
    auto r = web::json_text(200, settings.to_canonical_text());
    r.set_header("etag", settings.revision());
    return r;
}

// Runs webapp::open on the blocking pool. Unavailable with its message, or
// with `lost` when the job failed in any other way.
runtime::Awaitable<Response> open_page(std::uint16_t port, webapp::OpenTimings timings, std::string path,
                                       std::string lost) {
    auto job = [port, timings, path = std::move(path)] {
        refuse_errors<Unavailable>([&] { webapp::open(port, path, timings); });
    };
    auto opening = refuse_failures(runtime::spawn_blocking(std::move(job)), Unavailable(std::move(lost)));
    co_await std::move(opening);
    co_return web::json(200, Json{{"ok", true}});
}

}  // namespace

std::optional<std::string> if_match(const web::Headers& headers) {
    const std::string* value = web::find_header(headers, "if-match");
    if (!value) return std::nullopt;
    for (unsigned char c : *value)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    return *value;
}

void check_external_settings(const std::filesystem::path& config_dir, const config::Settings& current) {
    auto read = read_user_file(config_dir / "settings.json", config::kMaxSettingsFileBytes);
    if (read.status != UserFileStatus::Ok) throw Error("Could not read settings.json; restore it before saving");
    config::Settings on_disk;
    try {
        on_disk = config::settings_from_file_bytes(read.bytes);
    } catch (const Error&) {
        throw Error("settings.json is invalid; correct it before saving");
    }
    on_disk.validate();
    if (!on_disk.same_published(current))
        throw Error("settings.json was edited externally. Run kivo reload-config and refresh before saving");
}

runtime::Awaitable<Response> settings_get(App app) {
    auto settings = co_await app.settings_snapshot();
    co_return settings_document(settings);
}

Response settings_defaults() { return web::json_text(200, config::Settings::defaults().to_canonical_text()); }

runtime::Awaitable<Response> settings_put(App app, web::Headers headers, Json body) {
    auto next = refuse_errors([&body] { return config::Settings::from_api_document(body); }, settings_refusal);
    // The write lock travels with the file work onto the blocking pool: a
    // client that leaves mid-save cannot let another save (or a reader) in
    // before this one has finished and replaced the shared settings.
    auto guard = co_await app.settings->write();
    auto job = [guard = std::move(guard), lock = app.settings, dir = app.paths->config_dir, next,
                headers = std::move(headers)]() mutable -> Response {
        struct Release {
            decltype(guard)& held;
            ~Release() { held.unlock(); }
        } release{guard};
        const config::Settings& current = *guard;
        refuse_errors<Conflict>([&] { check_external_settings(dir, current); });
        auto expected = if_match(headers);
        if (!expected) return json_error(428, "Refresh settings before saving (missing revision)");
        if (*expected != current.revision())
            return json_error(412,
                         "Settings changed in another window or by an external editor. Your edits are preserved "
                         "here; reload settings before applying them.");
        refuse_errors(
            [&] {
                next.validate();
                next.save_checked(dir, &current, false);
            },
            settings_refusal);
        *guard = next;
        return settings_document(next);
    };
    auto work = runtime::spawn_blocking(std::move(job));
    auto reply = co_await std::move(work);
    if (reply.status != 200) co_return reply;
    // The engine prunes and reconciles capture on its own time; a stopped
    // engine changes nothing about the save.
    (void)co_await app.tx.send(engine::Envelope(engine::envelope::SettingsSaved{}));
    co_return reply;
}

runtime::Awaitable<Response> settings_open(App app) {
    return open_page(app.port, app.limits.page_open, "/", "Could not open Settings. Run kivo settings to try again.");
}

runtime::Awaitable<Response> onboarding_open(App app) {
    return open_page(app.port, app.limits.page_open, "/onboarding",
                     "Could not open setup. Run kivo onboarding to try again.");
}

runtime::Awaitable<Response> keys_get(App app) {
    auto stored = refuse_failures([&app] { return install_config::provider_keys(*app.paths); },
                                  BadRequest("Could not read private key file"));
    auto r = web::json_text(200, stored.keys.to_json_text());
    r.set_header("etag", stored.revision);
    co_return r;
}

runtime::Awaitable<Response> keys_put(App app, web::Headers headers, Json body) {
    auto keys = web::read_shape([&body] { return install_config::ProviderKeys::from_json_text(dump_compact(body)); });
    auto expected = if_match(headers);
    if (!expected) co_return json_error(428, "Reload API keys before saving");
    auto revision =
        refuse_errors<BadRequest>([&] { return install_config::save_provider_keys(*app.paths, keys, *expected); });
    try {
        auto loaded = credentials::Keys::load(*app.paths);
        {
            auto status = co_await app.status->write();
            status->keys = loaded.status();
        }
        auto guard = co_await app.keys->write();
        *guard = std::move(loaded);
    } catch (const Error& e) {
        // The save stands; the daemon keeps the keys it had until the key
        // watcher or `kivo reload-keys` tries again.
        log::warn(kTarget, "keys_reload_failed", {{"error", e.message()}});
    }
    auto r = web::json(200, Json{{"ok", true}});
    r.set_header("etag", revision);
    co_return r;
}

}  // namespace kivo::daemon::http
