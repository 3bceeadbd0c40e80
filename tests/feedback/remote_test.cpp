// Requests to the feedback service against its stand-in: where they go, what
// they carry, and each way a reply is refused.

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "feedback/remote.hpp"
#include "support/stand_in_servers.hpp"
#include "support/support.hpp"
#include "support/test_runtime.hpp"

namespace kivo::feedback {
namespace {

using test::ChatStandIn;
using test::ScopedEnv;

runtime::Runtime& rt() { return test::shared_runtime<2>(); }

const std::string kKey = std::string(32, 'A') + std::string(32, '7');

// One request and its whole body as the routes read it: the document text,
// or the sentence of the first failure.
std::string exchange(provider_http::Method method, std::string path, std::optional<std::string> body = std::nullopt,
                     bool document = true) {
    auto work = [](provider_http::Method method, std::string path, std::optional<std::string> body,
                   bool document) -> runtime::Awaitable<std::string> {
        try {
            auto asking = remote(kKey, method, std::move(path), std::move(body));
            auto reply = co_await std::move(asking);
            if (document) co_return co_await read_document(std::move(reply));
            co_return co_await read_body(std::move(reply));
        } catch (const Error& e) {
            co_return "error: " + e.message();
        }
    };
    return rt().block_on(work(method, std::move(path), std::move(body), document));
}

TEST(FeedbackRemote, TheBaseAddress) {
    test::TempHome home;
    EXPECT_EQ(base_address(), std::nullopt) << "this build names no service";
    EXPECT_EQ(shown_endpoint(), "");
    EXPECT_EQ(exchange(provider_http::Method::Get, "/api/messages"), std::string("error: ") + kNotConfigured);

    const std::string refusal = "KIVO_FEEDBACK_API_BASE must be an https:// address (http:// only for a loopback host)";
    struct Case {
        const char* value;
        std::string base;  // empty: refused
    };
    const Case cases[] = {
        {"https://feedback.example.org", "https://feedback.example.org/kivo-feedback"},
        {"https://feedback.example.org/prefix/", "https://feedback.example.org/prefix/kivo-feedback"},
        {"http://127.0.0.1:9", "http://127.0.0.1:9/kivo-feedback"},
        {"http://localhost:9", "http://localhost:9/kivo-feedback"},
        {"http://feedback.example.org", ""},
        {"ftp://127.0.0.1", ""},
        {"https://user@feedback.example.org", ""},
        {"not a url", ""},
    };
    for (const auto& c : cases) {
        ScopedEnv env("KIVO_FEEDBACK_API_BASE", c.value);
        EXPECT_EQ(shown_endpoint(), c.base) << c.value;
        if (c.base.empty()) {
            EXPECT_EQ(test::message_of([] { base_address(); }), refusal) << c.value;
            EXPECT_EQ(exchange(provider_http::Method::Get, "/api/messages"), "error: " + refusal);
        }
    }
}

TEST(FeedbackRemote, RequestsCarryTheKeyAndTheirBody) {
    test::TempHome home;
    ChatStandIn service;
    service.script(Json{{"GET /kivo-feedback/api/messages",
                         {{{"json", {{"messages", {{{"id", 1}, {"sender", "developer"}, {"text", "hi"}}}}}}}}},
                        {"GET /kivo-feedback/api/audio/{id}", {{{"b64", "UklGRgAB/w=="}}}}});
    EXPECT_EQ(exchange(provider_http::Method::Get, "/api/messages"),
              R"({"messages":[{"id":1,"sender":"developer","text":"hi"}]})");
    const std::string message =
        R"({"nonce":"6f1c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f","text":"hello\n\n[Kivo 0.2.276 · cdb589045c3a]"})";
    EXPECT_EQ(exchange(provider_http::Method::Post, "/api/messages", message), R"({"id":1})");
    EXPECT_EQ(exchange(provider_http::Method::Get, "/api/audio/18446744073709551615", std::nullopt, false),
              std::string("RIFF\0\x01\xff", 7));

    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0]["target"], "/kivo-feedback/api/messages");
    EXPECT_EQ(requests[1]["method"], "POST");
    EXPECT_EQ(requests[1]["body"], message);
    EXPECT_EQ(ChatStandIn::header(requests[1], "content-type"), std::vector<std::string>{"application/json"});
    for (const auto& request : requests) {
        EXPECT_EQ(ChatStandIn::header(request, "authorization"), std::vector<std::string>{"Bearer " + kKey})
            << "sent as read, upper case kept";
        EXPECT_TRUE(ChatStandIn::header(request, "user-agent").empty());
    }
    EXPECT_EQ(service.events("connected").size(), 3u) << "a client of its own for every request";
    EXPECT_TRUE(service.violations().empty()) << service.violations().front();
}

TEST(FeedbackRemote, RepliesRefused) {
    test::TempHome home;
    ChatStandIn service;
    const auto too_large = std::string("error: ") + kReplyTooLarge;
    struct Case {
        const char* name;
        Json reply;
        std::string result;
    };
    const Case cases[] = {
        {"a redirect is not followed",
         {{"status", 302}, {"headers", {{"Location", "/kivo-feedback/api/other"}}}, {"text", ""}},
         "error: " + rejected(302)},
        {"a server error", {{"status", 500}}, "error: " + rejected(500)},
        {"201 with JSON", {{"status", 201}, {"json", {{"id", 9}}}}, R"({"id":9})"},
        {"an empty 200", {{"text", ""}}, std::string("error: ") + kReplyNotJson},
        {"not JSON", {{"text", "<html>"}}, std::string("error: ") + kReplyNotJson},
        {"a body that breaks off", {{"pad_to", 100000}, {"reset_after", 1000}}, std::string("error: ") + kReplyUnreadable},
        {"16 MiB exactly, chunked", {{"pad_to", kMaxReplyBytes}, {"length", "chunked"}, {"chunk_size", 1 << 20}}, ""},
        {"a byte more, declared", {{"pad_to", 10}, {"declare", kMaxReplyBytes + 1}}, too_large},
        {"a byte more, chunked", {{"pad_to", kMaxReplyBytes + 1}, {"length", "chunked"}, {"chunk_size", 1 << 20}},
         too_large},
    };
    for (const auto& c : cases) {
        service.script(Json{{"GET /kivo-feedback/api/messages", Json::array({c.reply})}});
        auto result = exchange(provider_http::Method::Get, "/api/messages");
        if (c.result.empty())
            EXPECT_EQ(result.size(), kMaxReplyBytes) << c.name;
        else
            EXPECT_EQ(result, c.result) << c.name;
    }
    EXPECT_EQ(service.requests().size(), std::size(cases)) << "nothing followed or retried";

    ScopedEnv closed("KIVO_FEEDBACK_API_BASE", "http://127.0.0.1:" + std::to_string(test::closed_loopback_port()));
    EXPECT_EQ(exchange(provider_http::Method::Get, "/api/messages"), std::string("error: ") + kUnavailable);
}

TEST(FeedbackRemote, OverTls) {
    test::TempHome home;
    ChatStandIn service({.tls_host = "localhost"});
    EXPECT_EQ(shown_endpoint(), service.base() + "/kivo-feedback");
    EXPECT_EQ(exchange(provider_http::Method::Get, "/api/messages"), R"({"messages":[]})");
    EXPECT_EQ(service.requests().at(0)["sni"], "localhost");
}

}  // namespace
}  // namespace kivo::feedback
