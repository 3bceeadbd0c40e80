#include "feedback/remote.hpp"

#include <cstdlib>

#include "core/error.hpp"
#include "core/json.hpp"
#include "provider_http/endpoint.hpp"

#ifndef KIVO_FEEDBACK_BASE
#define KIVO_FEEDBACK_BASE ""
#endif

namespace kivo::feedback {

namespace {

constexpr const char* kBasePath = "/kivo-feedback";
constexpr const char* kEnvironmentBase = "KIVO_FEEDBACK_API_BASE";

}  // namespace

std::string rejected(unsigned status) {
    return "Feedback server rejected the request (" + std::to_string(status) + "). Your draft is kept";
}

std::optional<std::string> base_address() {
    const char* from_environment = std::getenv(kEnvironmentBase);
    if (from_environment && *from_environment)
        return provider_http::configured_base(from_environment, kEnvironmentBase) + kBasePath;
    constexpr std::string_view built_in = KIVO_FEEDBACK_BASE;
    if (!built_in.empty()) return provider_http::configured_base(built_in, "KIVO_FEEDBACK_BASE") + kBasePath;
    return std::nullopt;
}

std::string shown_endpoint() {
    try {
        return base_address().value_or("");
    } catch (const Error&) {
        return "";
    }
}

runtime::Awaitable<provider_http::Response> remote(std::string key, provider_http::Method method, std::string path,
                                                   std::optional<std::string> json_body) {
    auto base = base_address();
    if (!base) throw Error(kNotConfigured);
    // The connection may take the whole time: 45 s bound the request in all.
    const provider_http::Client client(provider_http::ClientOptions{.connect_timeout = kRequestTimeout});
    provider_http::Request request{.method = method, .url = *base + path, .bearer = std::move(key)};
    if (json_body) {
        request.content_type = "application/json";
        request.body = std::move(*json_body);
    }
    request.timeout = kRequestTimeout;
    std::optional<provider_http::Response> response;
    try {
        auto sending = client.send(std::move(request));
        response.emplace(co_await std::move(sending));
    } catch (const provider_http::TransportError&) {
        throw Error(kUnavailable);
    }
    // A redirect is not followed: it is refused like any other status.
    if (response->status() < 200 || response->status() > 299) throw Error(rejected(response->status()));
    co_return std::move(*response);
}

runtime::Awaitable<std::string> read_body(provider_http::Response response) {
    if (response.content_length().value_or(0) > kMaxReplyBytes) throw Error(kReplyTooLarge);
    std::string body;
    for (;;) {
        std::optional<std::string> piece;
        try {
            piece = co_await response.read_some();
        } catch (const provider_http::TransportError&) {
            throw Error(kReplyUnreadable);
        }
        if (!piece) break;
        if (body.size() + piece->size() > kMaxReplyBytes) throw Error(kReplyTooLarge);
        body += *piece;
    }
    co_return body;
}

runtime::Awaitable<std::string> read_document(provider_http::Response response) {
    auto reading = read_body(std::move(response));
    auto body = co_await std::move(reading);
    if (!try_parse_json(body, DuplicateKeys::KeepLast)) throw Error(kReplyNotJson);
    co_return body;
}

}  // namespace kivo::feedback
