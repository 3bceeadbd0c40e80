// The setup page's key check and the closing of the setup window.

#include <string>
#include <utility>

#include "core/error.hpp"
#include "daemon/app.hpp"
#include "daemon/http/http.hpp"
#include "daemon/http/route_error.hpp"
#include "desktop/hyprland.hpp"
#include "http/body.hpp"
#include "install_config/install_config.hpp"
#include "onboarding/onboarding.hpp"

namespace kivo::daemon::http {

namespace web = ::kivo::http;

namespace {

// {"provider": …} with other members passed over, or the one-element array.
onboarding::Provider validation_provider(const Json& body) {
    if (body.is_array()) {
        if (body.size() != 1)
            web::refuse_shape("invalid length " + std::to_string(body.size()) + ", expected 1 element");
        return web::read_shape([&body] { return onboarding::provider_from_json(body[0]); });
    }
    web::check_fields(body, {{"provider", true}}, web::Unknown::Ignore);
    return web::read_shape([&body] {
        try {
            return onboarding::provider_from_json(body.at("provider"));
        } catch (const Error& e) {
            throw Error("provider: " + e.message());
        }
    });
}

}  // namespace

runtime::Awaitable<Response> onboarding_validate(App app, Json body) {
    auto provider = validation_provider(body);
    auto keys = refuse_failures([&app] { return install_config::provider_keys(*app.paths).keys; },
                                BadRequest("Could not read private key file"));
    auto checked = refuse_errors<BadRequest>(onboarding::check(app.http, std::move(keys), provider));
    co_await std::move(checked);
    co_return web::json(200, Json{{"ok", true}, {"provider", std::string(onboarding::provider_name(provider))}});
}

runtime::Awaitable<Response> onboarding_close(App app) {
    {
        auto settings = co_await app.settings->read();
        if (!settings->onboarding_completed && !settings->onboarding_dismissed)
            co_return json_error(409, "Finish or skip setup before closing.");
    }
    auto closing = refuse_errors(desktop::close_onboarding_window(), [](const Error& e) -> RouteError {
        return Unavailable("Setup is saved. Close this window manually. " + e.message());
    });
    co_await std::move(closing);
    co_return web::json(200, Json{{"ok", true}});
}

}  // namespace kivo::daemon::http
