/*
 * Carries one planning exchange from settings and catalog to a finished Plan. Both entry points
 * load the catalog off the runtime threads, narrow it, build a body, send it through request_plan
 * and have read_plan_reply interpret the answer. The narrowed catalog is used for the request, for
 * reading the reply and as the stored snapshot, so the three agree. Checks on settings come first,
 * and no request is sent without a key.
 */
#include "execution/planner.hpp"

#include <chrono>
#include <optional>

#include "core/error.hpp"
#include "core/unicode.hpp"
#include "execution/catalog.hpp"
#include "execution/planning_request.hpp"
#include "execution/resolution.hpp"
#include "provider_http/provider_http.hpp"

namespace kivo::execution {

// Parameters are taken by value because a coroutine may resume after the caller's own objects are
// gone; the copies live in its frame.
runtime::Awaitable<Plan> plan(std::string text, std::filesystem::path config_dir, provider_http::Client client,
                              credentials::Keys keys, config::Settings settings) {
    settings.validate();
    if (!settings.execution_enabled) throw Error("Voice actions are disabled");
    bounded_text(text, kMaxInstructionBytes, "execution prompt");

    // Listing and reading every application directory and manifest is file
    // work: it must not hold a runtime thread.
    auto load = [config_dir, settings] { return configured_catalog(config_dir, settings); };
    CatalogData catalog = co_await runtime::spawn_blocking(std::move(load));
    restrict_app_catalog(catalog, wants_app_opening(text));

    Plan out;
    // Copied, not moved: planning_request and read_plan_reply still read the catalog. For a blank
    // text this snapshot is the one member filled in.
    out.catalog_snapshot = catalog.catalog;
    if (unicode::is_blank(text)) co_return out;

    Json body = planning_request(settings, text, catalog);
    if (!keys.cerebras) throw Error("Cerebras key is not configured");
    // `body` is passed as a copy so that the original can be stored in the plan afterwards.
    Json reply = co_await request_plan(std::move(client), *keys.cerebras, body, settings.execution_timeout_secs);
    auto read = read_plan_reply(reply, catalog);
    out.summary = std::move(read.summary);
    out.calls = std::move(read.calls);
    out.request = std::move(body);
    out.response = std::move(reply);
    co_return out;
}

runtime::Awaitable<Plan> plan_conversation(std::vector<Json> messages, std::filesystem::path config_dir,
                                           provider_http::Client client, credentials::Keys keys,
                                           config::Settings settings) {
    settings.validate();
    if (!settings.execution_enabled) throw Error("Voice actions are disabled");
    auto load = [config_dir, settings] { return configured_catalog(config_dir, settings); };
    CatalogData catalog = co_await runtime::spawn_blocking(std::move(load));
    // Must run while `messages` still holds its contents; the loop below moves them out.
    restrict_app_catalog(catalog, conversation_wants_app_opening(messages));

    // The model sees the system message, then the conversation only.
    Json body = planning_request(settings, "", catalog);
    Json& sent = body["messages"];
    // `sent` refers to the array inside `body`, and the next line replaces that array. The system
    // message is therefore copied out first, and the empty user message is dropped with the old
    // array.
    Json system = sent.at(0);
    sent = Json::array({std::move(system)});
    for (auto& m : messages) sent.push_back(std::move(m));
    if (!keys.cerebras) throw Error("Cerebras key is not configured");
    Json reply = co_await request_plan(std::move(client), *keys.cerebras, body, settings.execution_timeout_secs);
    auto read = read_plan_reply(reply, catalog);
    Plan out;
    out.summary = std::move(read.summary);
    out.calls = std::move(read.calls);
    // Nothing reads the catalog after the reply has been interpreted, so its document can be
    // moved.
    out.catalog_snapshot = std::move(catalog.catalog);
    out.request = std::move(body);
    out.response = std::move(reply);
    co_return out;
}

runtime::Awaitable<Json> request_plan(provider_http::Client client, std::string key, Json body,
                                      std::uint64_t timeout_secs) {
    auto request = provider_http::chat_request(provider_http::endpoint(provider_http::kCerebrasChatCompletionsUrl),
                                               std::move(key), body, std::chrono::seconds(timeout_secs));
    std::optional<provider_http::Response> response;
    // Three states: unset when a response head arrived, true for a timeout, false for another
    // transport failure. Testing the optional itself is what separates failure from success.
    std::optional<bool> timed_out;
    try {
        response.emplace(co_await client.send(std::move(request)));
    } catch (const provider_http::TransportError& e) {
        // The transport's own text says nothing the user can act on.
        timed_out = e.timed_out();
    }
    if (timed_out) throw Error(*timed_out ? "execution planning timed out" : "execution planning request failed");
    // Reading the body happens outside the try block, so its errors reach the caller with their
    // own wording.
    co_return co_await provider_http::read_json(std::move(*response),
                                                std::string(provider_http::kExecutionPlanningLabel));
}

}  // namespace kivo::execution
