#pragma once
// A provider exchange against the chat-completions stand-in, for the tests of
// this directory.

#include <optional>
#include <string>

#include "provider_http/provider_http.hpp"
#include "runtime/task.hpp"
#include "support/stand_in_servers.hpp"
#include "support/support.hpp"

namespace kivo::provider_http::testing {

namespace rt = kivo::runtime;

inline constexpr const char* kChat = "POST /v1/chat/completions";
inline constexpr const char* kKey = "sk-test-7f3a9c-do-not-log";

inline Json sample_body() {
    return chat_body({.model = "qwen-3.8-27b",
                      .system = "Fix the transcript.",
                      .user = "helo wrld",
                      .max_tokens = 256,
                      .reasoning_effort = "none",
                      .temperature = 0.2,
                      .top_p = 0.9});
}

inline rt::Awaitable<Json> fetch(Client client, Request request, std::string label) {
    auto response = co_await client.send(std::move(request));
    co_return co_await read_json(std::move(response), std::move(label));
}

struct ExchangeFixture {
    explicit ExchangeFixture(test::StandInServerOptions options = {}) : chat(std::move(options)) {}

    // Scripts the next chat-completions replies, then sends one request and
    // reads its reply under `label`.
    Json call(const Json& reply, const std::string& label = "Edit classification",
              std::optional<rt::Duration> timeout = std::chrono::seconds(20)) {
        chat.script({{kChat, Json::array({reply})}});
        return call_scripted(label, timeout);
    }
    Json call_scripted(const std::string& label = "Edit classification",
                       std::optional<rt::Duration> timeout = std::chrono::seconds(20)) {
        auto request = chat_request(endpoint(kCerebrasChatCompletionsUrl), kKey, sample_body(), timeout);
        return runtime.block_on(fetch(client, std::move(request), label));
    }

    test::TempHome home;
    test::ChatStandIn chat;
    rt::Runtime runtime{2};
    Client client;
};

}  // namespace kivo::provider_http::testing
