#include "onboarding/onboarding.hpp"

#include "core/error.hpp"
#include "core/unicode.hpp"
#include "provider_http/provider_http.hpp"

namespace kivo::onboarding {

Provider provider_from_json(const Json& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text == "soniox") return Provider::Soniox;
        if (text == "cerebras") return Provider::Cerebras;
        throw Error("unknown variant `" + text + "`, expected `soniox` or `cerebras`");
    }
    throw Error("invalid type: " + std::string(value.type_name()) + ", expected `soniox` or `cerebras`");
}

std::string_view provider_name(Provider provider) { return provider == Provider::Soniox ? "soniox" : "cerebras"; }

std::string_view display_name(Provider provider) { return provider == Provider::Soniox ? "Soniox" : "Cerebras"; }

runtime::Awaitable<void> check(provider_http::Client client, install_config::ProviderKeys keys, Provider provider) {
    const auto& key = provider == Provider::Soniox ? keys.soniox : keys.cerebras;
    std::string name(display_name(provider));
    if (!key || unicode::is_blank(*key)) throw Error("Add your " + name + " key first.");
    std::string url;
    try {
        url = provider_http::endpoint(provider == Provider::Soniox ? provider_http::kSonioxModelsUrl
                                                                   : provider_http::kCerebrasModelsUrl);
    } catch (const Error&) {
        // A refused address override: nothing can be reached with it.
        throw Error("Could not reach " + name + ". Check your connection and try again.");
    }
    co_await validate_at(std::move(client), std::move(name), *key, std::move(url));
}

runtime::Awaitable<void> validate_at(provider_http::Client client, std::string name, std::string key, std::string url,
                                     runtime::Duration timeout) {
    provider_http::Request request{.method = provider_http::Method::Get,
                                   .url = std::move(url),
                                   .bearer = std::move(key),
                                   .timeout = timeout};
    std::optional<provider_http::Response> reply;
    std::optional<std::string> failure;
    try {
        auto sent = client.send(std::move(request));
        reply.emplace(co_await std::move(sent));
    } catch (const provider_http::TransportError& e) {
        failure = e.timed_out() ? name + " did not respond. Try again."
                                : "Could not reach " + name + ". Check your connection and try again.";
    }
    if (failure) throw Error(*failure);
    auto read = provider_http::read_json(std::move(*reply), provider_http::key_check_label(name));
    (void)co_await std::move(read);
}

}  // namespace kivo::onboarding
