// Requests to the feedback service against its stand-in: where they go, what
// they carry, and each way a reply is refused.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/error.hpp"
#include "feedback/remote.hpp"
#include "support/stand_in_servers.hpp"
#include "support/support.hpp"
#include "runtime/task.hpp"
#include "support/test_runtime.hpp"

namespace kivo::feedback {
namespace {

using test::ChatStandIn;
using test::ScopedEnv;

runtime::Runtime& rt() { return test::shared_runtime<2>(); }

const std::string kKey = std::string(32, 'A') + std::string(32, '7');
const std::string kMessage =
    R"({"nonce":"6f1c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f","text":"hello\n\n[Kivo 0.2.276 · cdb589045c3a]"})";

// One request and its whole body as the routes read it: the document text,
// or the sentence of the first failure.
std::string exchange(provider_http::Method method, std::string path, std::optional<std::string> body = std::nullopt,
                     bool document = true) {
    auto work = [](provider_http::Method method, std::string path, std::optional<std::string> body,
                   bool document) -> runtime::Awaitable<std::string> {
        try {
            auto asking = remote(kKey, method, std::move(path), std::move(body));
            auto reply = co_await std::move(asking);
            auto reading = document ? read_document(std::move(reply)) : read_body(std::move(reply));
            auto read = co_await std::move(reading);
            co_return read->text();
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

// A large reply is held whole until it has been sent on: only so many are
// read at once, the rest wait their turn (and give up with a sentence), a
// small one never waits, and a turn comes back however the reply ended.
TEST(FeedbackRemote, LargeRepliesTakeTurns) {
    test::TempHome home;
    ChatStandIn service;
    auto& large = large_replies();
    const auto padded = [](std::uint64_t size) { return Json{{"pad_to", size}}; };
    const auto chunked = [](std::uint64_t size) { return Json{{"pad_to", size}, {"length", "chunked"}}; };
    const auto body_of = [](std::uint64_t size) { return R"({"pad":")" + std::string(size - 10, 'x') + R"("})"; };
    struct Case {
        const char* name;
        Json reply;
        std::string body;  // "": it never waits for a turn
    };
    const Case cases[] = {
        {"declared over the limit", padded(kLargeReplyBytes + 1), body_of(kLargeReplyBytes + 1)},
        {"chunked, found over the limit while read", chunked(3 * kLargeReplyBytes), body_of(3 * kLargeReplyBytes)},
        {"at the limit", padded(kLargeReplyBytes), ""},
    };
    for (const auto& c : cases) {
        service.script(Json{{"GET /kivo-feedback/api/messages", Json::array({c.reply})}});
        auto got = rt().block_on([](const Case& c) -> runtime::Awaitable<std::vector<std::string>> {
            auto& large = large_replies();
            std::vector<runtime::Semaphore::Permit> held;
            while (auto turn = large.turns.try_acquire()) held.push_back(std::move(*turn));
            EXPECT_EQ(held.size(), kLargeRepliesAtOnce);
            auto relay = [](provider_http::Method method, std::string path,
                            std::optional<std::string> body = std::nullopt) -> runtime::Awaitable<std::string> {
                auto asking = remote(kKey, method, std::move(path), std::move(body));
                auto reply = co_await std::move(asking);
                auto reading = read_document(std::move(reply));
                auto read = co_await std::move(reading);
                co_return read->text();
            };
            auto ex = co_await runtime::asio::this_coro::executor;
            auto waiting = runtime::spawn(ex, relay(provider_http::Method::Get, "/api/messages"));
            // A small reply passes while every turn is taken.
            auto small = co_await relay(provider_http::Method::Post, "/api/messages", kMessage);
            std::vector<std::string> out{small, waiting.finished() ? "finished while every turn was taken" : ""};
            held.pop_back();
            out.push_back(co_await waiting.join());
            co_return out;
        }(c));
        EXPECT_EQ(got.at(0), R"({"id":1})") << c.name;
        if (c.body.empty()) {
            EXPECT_EQ(got.at(2).size(), kLargeReplyBytes) << c.name;
        } else {
            EXPECT_EQ(got.at(1), "") << c.name;
            EXPECT_EQ(got.at(2), c.body) << c.name;
        }
    }

    // No turn within the wait: a sentence, and nothing read past the head.
    const auto wait = std::exchange(large.wait, std::chrono::milliseconds(50));
    service.script(Json{{"GET /kivo-feedback/api/messages", Json::array({padded(kLargeReplyBytes + 1)})}});
    {
        std::vector<runtime::Semaphore::Permit> held;
        while (auto turn = large.turns.try_acquire()) held.push_back(std::move(*turn));
        EXPECT_EQ(exchange(provider_http::Method::Get, "/api/messages"), std::string("error: ") + kBusy);
    }
    large.wait = wait;

    // A refused or broken large reply gives its turn back.
    for (const auto& reply : {Json{{"text", "[" + std::string(kLargeReplyBytes, '1')}},
                              Json{{"pad_to", 4 * kLargeReplyBytes}, {"reset_after", 2 * kLargeReplyBytes}}}) {
        service.script(Json{{"GET /kivo-feedback/api/messages", Json::array({reply})}});
        EXPECT_TRUE(exchange(provider_http::Method::Get, "/api/messages").starts_with("error: "));
    }
    std::vector<runtime::Semaphore::Permit> all;
    while (auto turn = large.turns.try_acquire()) all.push_back(std::move(*turn));
    EXPECT_EQ(all.size(), kLargeRepliesAtOnce);
    EXPECT_TRUE(service.violations().empty()) << service.violations().front();
}

// A relay aborted once its reply has come (reading it, or checking it on the
// blocking pool, which is held up here) gives its turn back when it ends.
TEST(FeedbackRemote, AnAbortedLargeRelayGivesItsTurnBack) {
    test::TempHome home;
    ChatStandIn service;
    service.script(Json{{"GET /kivo-feedback/api/messages", Json::array({Json{{"pad_to", 4 * kLargeReplyBytes}}})}});
    std::atomic<bool> held{false};
    rt().block_on([](ChatStandIn& service, std::atomic<bool>& held) -> runtime::Awaitable<void> {
        auto relay = []() -> runtime::Awaitable<void> {
            auto asking = remote(kKey, provider_http::Method::Get, "/api/messages");
            auto reply = co_await std::move(asking);
            auto reading = read_document(std::move(reply));
            co_await std::move(reading);
        };
        auto ex = co_await runtime::asio::this_coro::executor;
        auto task = runtime::spawn(ex, relay());
        EXPECT_TRUE(co_await test::eventually_in_task([&] { return !service.events("reply").empty(); }));
        held = true;
        for (int i = 0; i < 64; ++i)
            runtime::post_blocking(ex, [&held] {
                while (held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
        task.abort();
        // The check is never cut short: the relay ends once the pool is free.
        held = false;
        co_await task.wait();
    }(service, held));
    ASSERT_TRUE(test::eventually([] {
        auto a = large_replies().turns.try_acquire();
        auto b = large_replies().turns.try_acquire();
        return a && b;
    }));
    EXPECT_TRUE(service.violations().empty()) << service.violations().front();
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
