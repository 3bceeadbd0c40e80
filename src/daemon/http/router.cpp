#include "daemon/http/http.hpp"

#include <unistd.h>

#include <array>
#include <string_view>

#include "daemon/app.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace kivo::daemon::http {

namespace web = ::kivo::http;
using web::Body;
using web::Call;
using web::Method;
using web::Route;

namespace {

constexpr std::array<std::string_view, 11> kPagePaths = {
    "/",           "/onboarding", "/prompt",   "/history",    "/bookmarks",           "/dictionary",
    "/execution",  "/feedback",   "/composer", "/correction", "/action-conversation",
};

}  // namespace

std::shared_ptr<const web::Router> router(const App& app) {
    std::vector<Route> routes;
    auto add = [&routes](Method method, std::string_view pattern, web::Handler handler, Body body = Body::None) {
        routes.push_back(Route{method, std::string(pattern), std::move(handler), body});
    };

    for (auto page : kPagePaths) add(Method::Get, page, [](Call) { return web::answered(index()); });
    add(Method::Get, "/assets/{*path}", [](Call call) { return web::answered(asset(call.params.at(0))); });
    add(Method::Get, "/theme.css", [app](Call) { return theme_style(app); });
    add(Method::Get, "/hyper-guide", [](Call) { return web::answered(hyper_guide()); });
    add(Method::Get, "/api/status", [app](Call) { return status(app); });
    add(Method::Get, "/api/token", [app](Call) { return web::answered(token(app)); });
    add(Method::Post, "/api/action", [app](Call call) { return action(app, std::move(call.json)); }, Body::Json);

    auto fallback = [](Call call) { return web::answered(root_file(call.path)); };
    return std::make_shared<const web::Router>(std::move(routes), std::move(fallback));
}

runtime::Awaitable<void> serve(runtime::TaskScope& connections, UniqueFd listener, App app) {
    web::ServerOptions options;
    options.guard = {.port = app.port, .token = app.token};
    options.user = ::geteuid();
    co_await web::serve(connections, std::move(listener), router(app), std::move(options));
}

Response service_busy() { return web::json(503, Json{{"error", "Service busy or stopped; try again"}}); }

}  // namespace kivo::daemon::http
