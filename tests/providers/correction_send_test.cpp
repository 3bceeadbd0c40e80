// The correction exchange against the chat-completions stand-in: what the
// provider sees, and how each kind of reply ends up in the attempt.

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "providers/correction_send.hpp"
#include "runtime/runtime.hpp"
#include "support/stand_in_servers.hpp"
#include "support/support.hpp"

namespace kivo::providers {
namespace {

using namespace std::chrono_literals;
using test::ChatStandIn;

constexpr const char* kChat = "POST /v1/chat/completions";
constexpr const char* kKey = "csk-correction-test-5d1e";

Json reply_with(const Json& content, const char* finish = "stop") {
    return Json{{"choices", Json::array({Json{{"finish_reason", finish}, {"index", 0},
                                              {"message", {{"content", content}, {"role", "assistant"}}}}})}};
}

struct SendFixture {
    SendFixture() {
        auto settings = config::Settings::defaults();
        prepared = *prepare_correction({.cerebras = kKey, .soniox = std::nullopt}, settings, "hello zent cuttle",
                                       Json::object());
    }
    CorrectionAttempt send(const Json& reply, runtime::Duration limit = 20s) {
        chat.script({{kChat, Json::array({reply})}});
        return runtime.block_on(send_correction(client, prepared, limit));
    }

    test::TempHome home;
    ChatStandIn chat;
    runtime::Runtime runtime{2};
    provider_http::Client client;
    PreparedCorrection prepared;
};

// The attempt in one line, for tables.
std::string summary(const CorrectionAttempt& a) {
    std::string out = a.text ? "text " + *a.text : "error " + a.error.value_or("?");
    out += " | " + a.outcome.value_or("success");
    out += " | " + (a.http_status ? std::to_string(*a.http_status) : std::string("no status"));
    out += a.response ? " | response" : " | no response";
    if (a.timed_out) out += " | timed out";
    return out;
}

TEST(SendCorrection, TheRequestAsTheProviderSeesIt) {
    SendFixture f;
    ASSERT_EQ(f.prepared.endpoint, f.chat.base() + "/v1/chat/completions");
    auto attempt = f.send({{"json", reply_with("Hello, world.")}});
    EXPECT_EQ(summary(attempt), "text Hello, world. | success | 200 | response");
    EXPECT_EQ(*attempt.response, reply_with("Hello, world."));

    auto requests = f.chat.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["target"], "/v1/chat/completions");
    EXPECT_EQ(ChatStandIn::header(requests[0], "Authorization"), std::vector<std::string>{std::string("Bearer ") + kKey});
    EXPECT_EQ(ChatStandIn::header(requests[0], "Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_TRUE(ChatStandIn::header(requests[0], "User-Agent").empty());
    EXPECT_EQ(requests[0]["body"], dump_compact(f.prepared.body));
    EXPECT_TRUE(f.chat.violations().empty()) << f.chat.violations().front();
}

TEST(SendCorrection, EachFailureInTheAttempt) {
    SendFixture f;
    struct Case {
        const char* name;
        Json reply;
        std::string expected;
    };
    const Case cases[] = {
        {"503, body never read", {{"status", 503}, {"body_delay_ms", 60000}},
         "error Cerebras correction returned HTTP 503 | http_status | 503 | no response"},
        {"429", {{"status", 429}}, "error Cerebras correction returned HTTP 429 | http_status | 429 | no response"},
        {"truncated", {{"json", reply_with("Hello, wor", "length")}},
         "error Cerebras correction was truncated | response_schema_error | 200 | response"},
        {"blank content", {{"json", reply_with("  ")}},
         "error Cerebras correction response had no text | response_schema_error | 200 | response"},
        {"no choices", {{"json", {{"choices", Json::array()}}}},
         "error Cerebras correction response had no text | response_schema_error | 200 | response"},
        {"2,097,153 bytes", {{"pad_to", 2097153}, {"length", "chunked"}},
         "error Cerebras correction response is too large | response_decode_error | 200 | no response"},
        {"not JSON", {{"text", "nope"}},
         "error Cerebras correction response was invalid | response_decode_error | 200 | no response"},
        {"reset mid-body", {{"pad_to", 100000}, {"reset_after", 1000}},
         "error Cerebras correction response could not be read | response_decode_error | 200 | no response"},
        {"reset before the head", {{"reset", true}},
         "error Cerebras correction request failed | transport_error | no status | no response"},
    };
    for (const auto& c : cases) EXPECT_EQ(summary(f.send(c.reply)), c.expected) << c.name;
    // The refused 503 was dropped with its body unread.
    ASSERT_TRUE(f.chat.wait_for([](const std::vector<Json>& log) {
        for (const auto& e : log)
            if (e["event"] == "client_closed" && e["phase"] == "before_body" && e["request"] == 1) return true;
        return false;
    }));
    EXPECT_TRUE(f.chat.violations().empty()) << f.chat.violations().front();
}

TEST(SendCorrection, TimeOutAndUnreachable) {
    SendFixture f;
    auto started = runtime::Clock::now();
    auto attempt = f.send({{"hang", true}}, 300ms);
    auto took = runtime::Clock::now() - started;
    EXPECT_EQ(summary(attempt),
              "error Correction timed out; raw transcript is available | transport_timeout | no status | no response | "
              "timed out");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
    ASSERT_TRUE(f.chat.wait_for_event("client_closed"));
    EXPECT_EQ(f.chat.events("client_closed")[0]["phase"], "before_head");

    // A reply head that arrives in time but a body that does not.
    attempt = f.send({{"json", reply_with("late")}, {"body_delay_ms", 5000}}, 300ms);
    EXPECT_EQ(summary(attempt),
              "error Cerebras correction response could not be read | response_decode_error | 200 | no response");

    f.prepared.endpoint = "http://127.0.0.1:1/v1/chat/completions";
    EXPECT_EQ(summary(f.runtime.block_on(send_correction(f.client, f.prepared, 5s))),
              "error Cerebras correction request failed | transport_error | no status | no response");
    f.prepared.endpoint = "not a url";
    EXPECT_EQ(summary(f.runtime.block_on(send_correction(f.client, f.prepared, 5s))),
              "error Cerebras correction request failed | transport_error | no status | no response");
}

}  // namespace
}  // namespace kivo::providers
