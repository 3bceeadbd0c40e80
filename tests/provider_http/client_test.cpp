#include <gtest/gtest.h>

#include "exchange.hpp"

namespace kivo::provider_http::testing {
namespace {

using test::ChatStandIn;
using test::LogCapture;
using test::message_of;

// What send() threw: "timed out", "failed" or "no error".
rt::Awaitable<std::string> transport_outcome(Client client, Request request) {
    try {
        auto response = co_await client.send(std::move(request));
    } catch (const TransportError& e) {
        co_return e.timed_out() ? "timed out" : "failed";
    }
    co_return "no error";
}

TEST(ProviderClient, CommonRequestAsTheProviderSeesIt) {
    LogCapture logs("trace");
    ExchangeFixture f;
    // KIVO_CEREBRAS_API_BASE=http://127.0.0.1:<port>, set by the stand-in.
    ASSERT_EQ(endpoint(kCerebrasChatCompletionsUrl), f.chat.base() + "/v1/chat/completions");
    auto value = f.call({{"json", {{"choices", Json::array()}}}});
    EXPECT_EQ(value, (Json{{"choices", Json::array()}}));

    auto requests = f.chat.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["target"], "/v1/chat/completions");
    EXPECT_EQ(ChatStandIn::header(request, "Authorization"), std::vector<std::string>{std::string("Bearer ") + kKey});
    EXPECT_EQ(ChatStandIn::header(request, "Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(ChatStandIn::header(request, "Host"), std::vector<std::string>{"127.0.0.1:" + std::to_string(f.chat.port())});
    EXPECT_TRUE(ChatStandIn::header(request, "User-Agent").empty());
    EXPECT_EQ(request["body"],
              R"({"max_tokens":256,"messages":[{"content":"Fix the transcript.","role":"system"},)"
              R"({"content":"helo wrld","role":"user"}],"model":"qwen-3.8-27b","reasoning_effort":"none",)"
              R"("stream":false,"temperature":0.2,"top_p":0.9})");
    EXPECT_TRUE(f.chat.violations().empty()) << f.chat.violations().front();

    // A refused reply and a failed connection leave the key out too.
    EXPECT_EQ(message_of([&] { f.call({{"status", 401}}); }),
              "Edit classification failed with HTTP 401: check your provider key and access");
    auto unreachable =
        chat_request("http://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/v1/chat/completions", kKey,
                     sample_body(), std::chrono::seconds(5));
    auto failure = message_of([&] { f.runtime.block_on(fetch(f.client, std::move(unreachable), "Cerebras review")); });
    EXPECT_EQ(failure.find(kKey), std::string::npos);

    ASSERT_FALSE(logs.lines().empty());
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

TEST(ProviderClient, UserAgentOnlyWhenGivenAndModelListGet) {
    ExchangeFixture f;
    auto with_agent = chat_request(endpoint(kCerebrasChatCompletionsUrl), kKey, sample_body(), std::nullopt,
                                   kEditClassificationUserAgent);
    f.runtime.block_on(fetch(f.client, std::move(with_agent), "Edit classification"));

    Request models;
    models.method = Method::Get;
    models.url = endpoint(kCerebrasModelsUrl);
    models.bearer = kKey;
    auto list = f.runtime.block_on(fetch(f.client, std::move(models), key_check_label("Cerebras")));
    EXPECT_EQ(list, (Json{{"data", Json::array()}, {"object", "list"}}));

    auto requests = f.chat.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(ChatStandIn::header(requests[0], "User-Agent"), std::vector<std::string>{"kivo/0.2.0-beta.2"});
    EXPECT_EQ(requests[1]["method"], "GET");
    EXPECT_EQ(requests[1]["target"], "/v1/models");
    EXPECT_TRUE(ChatStandIn::header(requests[1], "Content-Type").empty());
    EXPECT_TRUE(ChatStandIn::header(requests[1], "Content-Length").empty());
    EXPECT_TRUE(ChatStandIn::header(requests[1], "User-Agent").empty());
    EXPECT_TRUE(f.chat.violations().empty()) << f.chat.violations().front();
}

TEST(ProviderClient, ReusesConnectionsReadToTheEnd) {
    ExchangeFixture f;
    f.chat.script({{kChat, Json::array({
                                 Json::object(),
                                 Json::object(),
                                 {{"status", 500}},  // refused unread: its connection is closed
                                 Json::object(),
                                 {{"drop_after", true}},  // the server closes it after the reply
                                 Json::object(),
                             })}});
    f.call_scripted();
    f.call_scripted();
    EXPECT_THROW(f.call_scripted(), Error);
    f.call_scripted();
    f.call_scripted();
    ASSERT_TRUE(f.chat.wait_for_event("closed", 2));  // the dropped one is closed before the next request
    f.call_scripted();

    std::vector<int> connections;
    for (const auto& request : f.chat.requests()) connections.push_back(request["conn"].get<int>());
    EXPECT_EQ(connections, (std::vector<int>{1, 1, 1, 2, 2, 3}));
    EXPECT_TRUE(f.chat.violations().empty());
}

TEST(ProviderClient, TimeOutsAreToldApartFromOtherFailures) {
    ExchangeFixture f;
    f.chat.script({{kChat, Json::array({{{"delay_ms", 60000}}})}});
    auto slow = chat_request(endpoint(kCerebrasChatCompletionsUrl), kKey, sample_body(), std::chrono::milliseconds(300));
    EXPECT_EQ(f.runtime.block_on(transport_outcome(f.client, std::move(slow))), "timed out");
    ASSERT_TRUE(f.chat.wait_for_event("client_closed"));
    EXPECT_EQ(f.chat.events("client_closed")[0]["phase"], "before_head");

    auto refused =
        chat_request("http://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/v1/chat/completions", kKey,
                     sample_body(), std::chrono::seconds(5));
    EXPECT_EQ(f.runtime.block_on(transport_outcome(f.client, std::move(refused))), "failed");

    auto injected = chat_request(endpoint(kCerebrasChatCompletionsUrl), "key\r\nX-Injected: 1", sample_body(),
                                 std::chrono::seconds(5));
    EXPECT_EQ(f.runtime.block_on(transport_outcome(f.client, std::move(injected))), "failed");
    EXPECT_EQ(f.chat.requests().size(), 1u);

    // The request's time-out covers the body too.
    EXPECT_EQ(message_of([&] {
                  f.call({{"json", {{"late", true}}}, {"body_delay_ms", 60000}}, "Cerebras correction",
                         std::chrono::milliseconds(500));
              }),
              "Cerebras correction response could not be read");
}

TEST(ProviderClient, CancelledCallerDropsTheRequest) {
    ExchangeFixture f;
    f.chat.script({{kChat, Json::array({{{"hang", true}}})}});
    auto request = chat_request(endpoint(kCerebrasChatCompletionsUrl), kKey, sample_body(), std::nullopt);
    auto task = rt::spawn(f.runtime.executor(), fetch(f.client, std::move(request), "Cerebras review"));
    ASSERT_TRUE(f.chat.wait_for_event("holding"));
    task.abort();
    auto error = f.runtime.block_on([](rt::Task<Json>& t) -> rt::Awaitable<std::exception_ptr> {
        co_await t.wait();
        co_return t.error();
    }(task));
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
    }
    ASSERT_TRUE(f.chat.wait_for_event("client_closed"));
    EXPECT_EQ(f.chat.events("client_closed")[0]["phase"], "before_head");
}

TEST(ProviderClient, TlsWithServerNameAndHostCheck) {
    ExchangeFixture f({.tls_host = "localhost"});
    ASSERT_EQ(f.chat.base().substr(0, 8), "https://");
    EXPECT_EQ(f.call({{"json", {{"ok", true}}}}), (Json{{"ok", true}}));
    EXPECT_EQ(f.chat.requests().at(0)["sni"], "localhost");
    // A second reply of the same size over the same TLS connection.
    EXPECT_EQ(f.call({{"json", {{"ok", true}}}}), (Json{{"ok", true}}));
    EXPECT_EQ(f.chat.requests().at(1)["conn"], 1);

    ChatStandIn other({.tls_host = "other.test", .base_variables = {"KIVO_SONIOX_API_BASE"}});
    Request request;
    request.method = Method::Get;
    request.url = endpoint(kSonioxModelsUrl);
    request.bearer = kKey;
    request.timeout = std::chrono::seconds(10);
    // A client that trusts the other server's authority (SSL_CERT_FILE is
    // read when its first TLS connection is made) still refuses a
    // certificate made out to another host name.
    Client fresh;
    ASSERT_EQ(f.runtime.block_on(transport_outcome(fresh, std::move(request))), "failed");
    EXPECT_TRUE(other.requests().empty());
}

}  // namespace
}  // namespace kivo::provider_http::testing
