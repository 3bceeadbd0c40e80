// The setup page's key check and the closing of the setup window.

#include <string>
#include <utility>

#include "core/error.hpp"
#include "daemon/app.hpp"
#include "daemon/http/http.hpp"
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
    install_config::ProviderKeys keys;
    try {
        keys = install_config::provider_keys(*app.paths).keys;
    } catch (const std::exception&) {
        co_return json_error(400, "Could not read private key file");
    }
    try {
        auto checked = onboarding::check(app.http, std::move(keys), provider);
        co_await std::move(checked);
    } catch (const Error& e) {
        co_return json_error(400, e.message());
    }
    co_return web::json(200, Json{{"ok", true}, {"provider", std::string(onboarding::provider_name(provider))}});
}

runtime::Awaitable<Response> onboarding_close(App app) {
    {
        auto settings = co_await app.settings->read();
        if (!settings->onboarding_completed && !settings->onboarding_dismissed)
            co_return json_error(409, "Finish or skip setup before closing.");
    }
    std::optional<std::string> failure;
    try {
        co_await desktop::close_onboarding_window();
    } catch (const Error& e) {
        failure = e.message();
    }
    if (failure) co_return json_error(503, "Setup is saved. Close this window manually. " + *failure);
    co_return web::json(200, Json{{"ok", true}});
}

}  // namespace kivo::daemon::http
