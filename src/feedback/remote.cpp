#include "feedback/remote.hpp"

#include <malloc.h>

#include <cstdlib>

#include "core/error.hpp"
#include "core/json_document.hpp"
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

LargeReplies& large_replies() {
    static LargeReplies replies;
    return replies;
}

Reply::Reply(std::string text, std::optional<runtime::Semaphore::Permit> turn, runtime::Executor executor)
    : text_(std::move(text)), turn_(std::move(turn)), executor_(std::move(executor)) {}

Reply::~Reply() {
    if (!turn_) return;
    std::string().swap(text_);
    turn_.reset();
    // The allocator keeps what a large body freed for later; without this
    // the daemon would stay at its largest size for good.
    try {
        runtime::post_blocking(executor_, [] { ::malloc_trim(0); });
    } catch (const Error&) {
        // No thread for it: the memory stays with the allocator for later.
    }
}

namespace {

runtime::Awaitable<runtime::Semaphore::Permit> large_turn() {
    auto& replies = large_replies();
    auto waiting = replies.turns.acquire_until(runtime::Clock::now() + replies.wait);
    auto turn = co_await std::move(waiting);
    if (!turn) throw Error(kBusy);
    co_return std::move(*turn);
}

}  // namespace

runtime::Awaitable<std::shared_ptr<const Reply>> read_body(provider_http::Response response) {
    const auto declared = response.content_length();
    if (declared.value_or(0) > kMaxReplyBytes) throw Error(kReplyTooLarge);
    std::optional<runtime::Semaphore::Permit> turn;
    std::string body;
    if (declared.value_or(0) > kLargeReplyBytes) {
        auto got = co_await large_turn();
        turn.emplace(std::move(got));
    }
    if (declared) body.reserve(*declared);
    for (;;) {
        std::optional<std::string> piece;
        try {
            piece = co_await response.read_some();
        } catch (const provider_http::TransportError&) {
            throw Error(kReplyUnreadable);
        }
        if (!piece) break;
        const auto size = body.size() + piece->size();
        if (size > kMaxReplyBytes) throw Error(kReplyTooLarge);
        if (size > kLargeReplyBytes && !turn) {
            auto got = co_await large_turn();
            turn.emplace(std::move(got));
        }
        body += *piece;
    }
    auto ex = co_await runtime::asio::this_coro::executor;
    co_return std::make_shared<const Reply>(std::move(body), std::move(turn), std::move(ex));
}

runtime::Awaitable<std::shared_ptr<const Reply>> read_document(provider_http::Response response) {
    auto reading = read_body(std::move(response));
    auto reply = co_await std::move(reading);
    bool valid;
    if (reply->text().size() > kLargeReplyBytes) {
        // The reply is not touched meanwhile: the check only reads it.
        auto check = [reply] { return is_json_document(reply->text()); };
        auto checking = runtime::spawn_blocking(std::move(check));
        valid = co_await std::move(checking);
    } else {
        valid = is_json_document(reply->text());
    }
    if (!valid) throw Error(kReplyNotJson);
    co_return reply;
}

}  // namespace kivo::feedback
