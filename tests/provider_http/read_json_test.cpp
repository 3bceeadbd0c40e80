#include <gtest/gtest.h>

#include "exchange.hpp"

namespace kivo::provider_http::testing {
namespace {

using test::message_of;

std::string outcome(ExchangeFixture& f, const Json& reply) {
    try {
        auto value = f.call(reply);
        return "value " + value.dump().substr(0, 60) + " of " + std::to_string(value.dump().size()) + " bytes";
    } catch (const Error& e) {
        return e.message();
    }
}

TEST(ReadJson, OneTableOfReplies) {
    ExchangeFixture f;
    const std::string too_large = "Edit classification response is too large";
    const std::string invalid = "Edit classification response was invalid";
    struct Case {
        const char* name;
        Json reply;
        std::string expected;
    };
    const Case cases[] = {
        {"exactly the limit", {{"pad_to", 2097152}}, "value {\"pad\":\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx of 2097152 bytes"},
        {"exactly the limit, chunked", {{"pad_to", 2097152}, {"length", "chunked"}, {"chunk_size", 100000}},
         "value {\"pad\":\"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx of 2097152 bytes"},
        {"one byte over, declared", {{"pad_to", 2097153}}, too_large},
        {"one byte over, chunked", {{"pad_to", 2097153}, {"length", "chunked"}, {"chunk_size", 65536}}, too_large},
        {"one byte over, until close", {{"pad_to", 2097153}, {"length", "close"}}, too_large},
        {"401", {{"status", 401}}, "Edit classification failed with HTTP 401: check your provider key and access"},
        {"403 with a JSON body", {{"status", 403}, {"json", {{"error", "forbidden"}}}},
         "Edit classification failed with HTTP 403: check your provider key and access"},
        {"429", {{"status", 429}}, "Edit classification failed with HTTP 429: check provider quota or wait before trying again"},
        {"500", {{"status", 500}}, "Edit classification failed with HTTP 500: check provider availability"},
        {"503", {{"status", 503}}, "Edit classification failed with HTTP 503: check provider availability"},
        {"302", {{"status", 302}, {"headers", {{"Location", "https://example.org/"}}}},
         "Edit classification failed with HTTP 302: check provider availability"},
        {"204", {{"status", 204}}, invalid},
        {"empty 200", {{"text", ""}}, invalid},
        {"empty 200, chunked", {{"text", ""}, {"length", "chunked"}}, invalid},
        {"text after the value", {{"text", "{} {}"}}, invalid},
        {"not JSON", {{"text", "<html>busy</html>"}}, invalid},
        {"a bare string", {{"text", " \"fine\"\n"}}, "value \"fine\" of 6 bytes"},
        {"a bare number", {{"text", "42"}}, "value 42 of 2 bytes"},
        {"dripped", {{"json", {{"a", 1}}}, {"drip_bytes", 2}, {"drip_ms", 20}}, "value {\"a\":1} of 7 bytes"},
        {"reset mid-body", {{"pad_to", 100000}, {"reset_after", 30000}}, "Edit classification response could not be read"},
        {"reset mid-body, chunked", {{"pad_to", 100000}, {"length", "chunked"}, {"reset_after", 30000}},
         "Edit classification response could not be read"},
        {"shorter than declared", {{"text", "{}"}, {"declare", 10}, {"close", true}},
         "Edit classification response could not be read"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(f, c.reply), c.expected) << c.name;
}

TEST(ReadJson, DecidesOnTheHeadAlone) {
    // Each body would only follow a minute after the head: the reader must
    // refuse on the head and drop the connection before any body byte.
    ExchangeFixture f;
    struct Case {
        const char* name;
        Json reply;
        std::string expected;
    };
    const Case cases[] = {
        {"declared 3,000,000", {{"declare", 3000000}, {"text", "{}"}, {"body_delay_ms", 60000}},
         "Edit classification response is too large"},
        {"403", {{"status", 403}, {"body_delay_ms", 60000}},
         "Edit classification failed with HTTP 403: check your provider key and access"},
    };
    std::size_t closed = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(f, c.reply), c.expected) << c.name;
        ASSERT_TRUE(f.chat.wait_for_event("client_closed", ++closed)) << c.name;
        EXPECT_EQ(f.chat.events("client_closed").back()["phase"], "before_body") << c.name;
    }
}

}  // namespace
}  // namespace kivo::provider_http::testing
