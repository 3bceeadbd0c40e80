// The status, token, browser action and clipboard routes.

#include "core/build_info.hpp"
#include "daemon/app.hpp"
#include "daemon/dispatch.hpp"
#include "daemon/http/http.hpp"
#include "desktop/clipboard.hpp"
#include "http/body.hpp"
#include "protocol/request.hpp"

namespace kivo::daemon::http {

namespace web = ::kivo::http;


runtime::Awaitable<Response> status(App app) {
    auto snapshot = co_await status_snapshot(app);
    Json body = snapshot.to_json();
    body["version"] = build_info::kVersion;
    body["build"] = build_info::kBuild;
    co_return web::json(200, body);
}

Response token(const App& app) { return web::json(200, Json{{"token", app.token}}); }

runtime::Awaitable<Response> action(App app, Json body) {
    auto request = web::read_shape([&body] { return protocol::Request::from_json(body); });
    // The allow-list first, whatever else the request says: the browser never
    // reaches the other actions, and never names a file.
    if (!protocol::is_browser_action(request.action) || request.path)
        co_return web::json(400, Json{{"error", "Unsupported browser action"}, {"ok", false}});
    auto reply = co_await call(app, std::move(request));
    co_return web::json(200, reply);
}

runtime::Awaitable<Response> clipboard_copying() {
    co_await desktop::announce_copy();
    co_return web::json(200, Json{{"ok", true}});
}

}  // namespace kivo::daemon::http
