/*
 * Checks how request bodies and queries are read and which HTTP refusal each fault turns into.
 * Text that is not acceptable JSON gives 400, while well-formed JSON of the wrong shape gives 422,
 * so a caller can tell the two apart. Most cases run a reader inside a helper that catches the
 * thrown Refusal and hands back its response for comparison.
 */
#include <gtest/gtest.h>

#include "http/body.hpp"

namespace kivo::http {
namespace {

// The refusal `f` throws, or status 0.
template <class F>
Response refusal_of(F&& f) {
    // Only a Refusal is caught; any other exception leaves the helper and fails the test, so a
    // wrong exception type cannot pass as a refusal.
    try {
        f();
    } catch (const Refusal& r) {
        return r.response();
    }
    // 0 is not an HTTP status, so it cannot be confused with a real refusal.
    return empty(0);
}

TEST(Body, JsonMediaTypes) {
    struct Case {
        std::string type;
        bool json;
    };
    // Letter case and parameters after the semicolon do not matter. The +json suffix counts only
    // under application/ and with a name before the plus, which is why "application/+json" is
    // refused.
    const std::vector<Case> cases = {
        {"application/json", true},
        {"application/json; charset=utf-8", true},
        {"Application/JSON", true},
        {"application/merge-patch+json", true},
        {"application/vnd.kivo+json;v=1", true},
        {"application/+json", false},
        {"application/jsonx", false},
        {"text/json", false},
        {"text/plain", false},
        {"application/x-www-form-urlencoded", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_json_media_type(c.type), c.json) << c.type;
}

// Nesting is allowed up to and including 128 levels. A repeated key is refused at any depth with
// 422, but if the text is also broken, the syntax fault wins and gives 400: the repeat in
// {"a":1,"a":2 without its closing brace is not what gets reported.
TEST(Body, ReadsOneJsonTextAndRefusesTheRest) {
    struct Case {
        std::string name;
        std::string bytes;
        unsigned status;     // 0: read
        std::string prefix;  // of the refusal's text
    };
    const std::vector<Case> cases = {
        {"object", R"({"a":[1,{"b":null}]})", 0, ""},
        {"white space around", " \n{\"a\":1}\r\n\t", 0, ""},
        {"array", "[1,2]", 0, ""},
        {"128 deep", std::string(128, '[') + std::string(128, ']'), 0, ""},
        {"129 deep", std::string(129, '[') + std::string(129, ']'), 400,
         "Failed to parse the request body as JSON: nesting deeper than 128 levels"},
        {"empty", "", 400, "Failed to parse the request body as JSON: parse error"},
        {"open brace", "{", 400, "Failed to parse the request body as JSON: parse error"},
        {"trailing text", R"({"a":1} x)", 400, "Failed to parse the request body as JSON: parse error"},
        {"two texts", R"({"a":1}{"a":1})", 400, "Failed to parse the request body as JSON: parse error"},
        {"bad utf-8", "{\"a\":\"\xff\"}", 400, "Failed to parse the request body as JSON: parse error"},
        {"repeat", R"({"a":1,"a":2})", 422, "Failed to deserialize the JSON body into the target type: duplicate field `a`"},
        {"nested repeat", R"({"x":{"b":1,"b":1}})", 422,
         "Failed to deserialize the JSON body into the target type: duplicate field `b`"},
        {"repeat then broken", R"({"a":1,"a":2)", 400, "Failed to parse the request body as JSON: parse error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = refusal_of([&] { (void)read_json_body(c.bytes); });
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status) {
            // Only the start is compared, so detail that follows "parse error" does not have to
            // match.
            EXPECT_TRUE(r.body.starts_with(c.prefix)) << r.body;
            EXPECT_EQ(*r.header("content-type"), "text/plain; charset=utf-8");
        }
    }
}

TEST(Body, ChecksMemberNames) {
    struct Case {
        std::string body;
        Unknown unknown;
        std::string refusal;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {R"({"id":"a","note":null})", Unknown::Refuse, ""},
        {R"({"id":"a"})", Unknown::Refuse, ""},
        {R"({"note":"x"})", Unknown::Refuse, "missing field `id`"},
        {R"({"id":"a","extra":1})", Unknown::Refuse, "unknown field `extra`"},
        {R"({"id":"a","extra":1})", Unknown::Ignore, ""},
        {R"(["a"])", Unknown::Ignore, "invalid type: sequence, expected an object"},
        {R"("a")", Unknown::Ignore, "invalid type: string, expected an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto body = read_json_body(c.body);
        // The field marked true must be present; note is optional and may be null. Ignoring
        // unknown names does not loosen the shape rule: an array or a string is still refused.
        auto r = refusal_of([&] { check_fields(body, {{"id", true}, {"note"}}, c.unknown); });
        if (c.refusal.empty()) {
            EXPECT_EQ(r.status, 0u) << r.body;
        } else {
            EXPECT_EQ(r.status, 422u);
            EXPECT_EQ(r.body, "Failed to deserialize the JSON body into the target type: " + c.refusal);
        }
    }
}

TEST(Body, FrameRefusalsAndQueries) {
    EXPECT_EQ(unsupported_media_type().status, 415u);
    EXPECT_EQ(unsupported_media_type().body, "Expected request with `Content-Type: application/json`");
    EXPECT_EQ(body_too_large().status, 413u);
    EXPECT_EQ(body_too_large().body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(body_unreadable("timed out").body, "Failed to buffer the request body: timed out");

    // The callback throws a plain Error, and read_shape turns it into a 422 with the common
    // prefix. The explicit int is needed because a lambda that only throws would otherwise return
    // void.
    auto shape = refusal_of([] { read_shape([]() -> int { throw Error("missing field `id`"); }); });
    EXPECT_EQ(shape.status, 422u);
    EXPECT_EQ(shape.body, "Failed to deserialize the JSON body into the target type: missing field `id`");

    // On success the callback's result is passed through unchanged.
    EXPECT_EQ(read_query("limit=5", [](std::string_view q) { return std::string(q); }), "limit=5");
    // The same kind of Error from a query reader becomes 400, not the 422 used for bodies.
    auto r = refusal_of([] { read_query("limit=x", [](std::string_view) -> int { throw Error("Invalid history query"); }); });
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, "Failed to deserialize query string: Invalid history query");
}

}  // namespace
}  // namespace kivo::http
