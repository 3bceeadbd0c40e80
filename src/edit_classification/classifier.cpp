#include "edit_classification/classifier.hpp"

#include "core/error.hpp"
#include "provider_http/provider_http.hpp"
#include "runtime/task.hpp"

namespace kivo::edit_classification {

namespace {

// An abandoned exchange ends at its next suspension point; this only bounds
// the wait for it in case a peer misbehaves.
constexpr auto kAbandonGrace = std::chrono::seconds(1);

runtime::Awaitable<std::optional<Correction>> exchange(provider_http::Client client, provider_http::Request request,
                                                       Correction observed) {
    std::optional<provider_http::Response> response;
    try {
        response.emplace(co_await client.send(std::move(request)));
    } catch (const provider_http::TransportError&) {
        // The transport's own text may name hosts and addresses; the user
        // gets one plain sentence.
        throw Error(std::string(kRequestFailed));
    }
    auto reply = co_await provider_http::read_json(std::move(*response),
                                                   std::string(provider_http::kEditClassificationLabel));
    co_return approved(reply, observed);
}

}  // namespace

runtime::Awaitable<std::optional<Correction>> send(provider_http::Client client, provider_http::Request request,
                                                   Correction observed, runtime::Duration limit) {
    auto executor = co_await runtime::asio::this_coro::executor;
    auto work = exchange(std::move(client), std::move(request), std::move(observed));
    auto task = runtime::spawn(executor, std::move(work));
    if (!co_await task.wait_for(limit)) {
        task.abort();
        (void)co_await task.wait_for(kAbandonGrace);
        throw Error(std::string(kTimedOut));
    }
    co_return co_await task.join();
}

runtime::Awaitable<std::optional<Correction>> CerebrasClassifier::classify(provider_http::Client client,
                                                                           credentials::Keys keys,
                                                                           config::Settings settings,
                                                                           Correction correction) const {
    if (auto refused = refusal(settings, correction)) throw Error(std::string(*refused));
    auto body = request_body(settings, correction);
    auto key = usable_key(keys);
    if (!key) throw Error(std::string(kKeyUnavailable));
    auto request = provider_http::chat_request(provider_http::endpoint(provider_http::kCerebrasChatCompletionsUrl),
                                               std::move(*key), body, std::nullopt,
                                               provider_http::kEditClassificationUserAgent);
    co_return co_await send(std::move(client), std::move(request), std::move(correction), time_limit(settings));
}

}  // namespace kivo::edit_classification
