#include <gtest/gtest.h>

#include "http/body.hpp"
#include "http/frame.hpp"

namespace kivo::http {
namespace {

constexpr std::uint16_t kPort = 17843;
constexpr const char* kToken = "t0k3n";

Router table() {
    auto none = [](Call) { return answered(empty(204)); };
    std::vector<Route> routes = {
        {Method::Get, "/api/status", none},
        {Method::Post, "/api/action", none, Body::Json},
        {Method::Put, "/api/history/{id}/bookmark", none, Body::Raw},
        {Method::Post, "/api/feedback/send", none, Body::Json, 1048576},
        {Method::Post, "/api/settings/open", none},
    };
    return Router(std::move(routes), none);
}

// A head with the right host and token, plus `extra` headers.
RequestHead head(Method method, std::string target, Headers extra = {}, std::optional<std::uint64_t> length = {},
                 bool chunked = false) {
    RequestHead h;
    h.method = method;
    h.target = std::move(target);
    h.headers = {{"host", "127.0.0.1:17843"}, {"x-kivo-token", kToken}};
    for (auto& e : extra) h.headers.push_back(std::move(e));
    h.content_length = length;
    if (length) h.headers.push_back({"content-length", std::to_string(*length)});
    h.chunked = chunked;
    if (chunked) h.headers.push_back({"transfer-encoding", "chunked"});
    return h;
}

TEST(Frame, PlansEachRequestBeforeItsBody) {
    struct Case {
        std::string name;
        RequestHead head;
        unsigned status;  // 0: the route runs
        bool close = false;
        bool secured = false;  // the guard's three headers
        std::string pattern;   // of the route, "" for the fallback
        bool send_continue = false;
    };
    const Header json{"content-type", "application/json"};
    auto local = head(Method::Post, "/api/action", {}, 1000000);
    local.headers[0].value = "localhost:17843";
    auto no_token = head(Method::Post, "/api/action", {json}, 1000000);
    no_token.headers.erase(no_token.headers.begin() + 1);
    auto no_token_get = head(Method::Get, "/api/keys");
    no_token_get.headers.erase(no_token_get.headers.begin() + 1);
    auto gzip = head(Method::Post, "/api/action", {json, {"transfer-encoding", "gzip"}});
    auto two_lengths = head(Method::Post, "/api/action", {json, {"content-length", "2"}}, 2);
    const std::vector<Case> cases = {
        {"status", head(Method::Get, "/api/status?x=1"), 0, false, false, "/api/status"},
        {"absolute target", head(Method::Get, "http://127.0.0.1:17843/api/status"), 400},
        {"authority target", head(Method::Connect, "127.0.0.1:17843"), 400},
        {"asterisk", head(Method::Options, "*"), 400},
        // Whatever follows a head whose body's end is unknown is never a next request.
        {"coding not chunked", gzip, 400, true},
        {"two lengths", two_lengths, 400, true},
        {"host refused, body unread", local, 403, true},
        {"token refused, body unread", no_token, 403, true},
        {"token refused, no body", no_token_get, 403, false},
        {"wrong method", head(Method::Put, "/api/status"), 405, false, true},
        {"unknown path, not GET", head(Method::Post, "/favicon.svg"), 405, false, true},
        {"unknown path", head(Method::Get, "/favicon.svg"), 0, false, false, ""},
        {"unknown path, HEAD", head(Method::Head, "/x"), 0, false, false, ""},
        {"bad parameter", head(Method::Put, "/api/history/%ff/bookmark"), 400, false, true},
        {"plain text", head(Method::Post, "/api/action", {{"content-type", "text/plain"}}, 2), 415, true, true},
        {"no media type", head(Method::Post, "/api/action", {}, 2), 415, true, true},
        {"json", head(Method::Post, "/api/action", {json}, 2), 0, false, false, "/api/action"},
        {"+json", head(Method::Post, "/api/action", {{"content-type", "application/x+json"}}, 2), 0, false, false,
         "/api/action"},
        {"json, no body", head(Method::Post, "/api/action", {json}), 0, false, false, "/api/action"},
        {"at the limit", head(Method::Post, "/api/action", {json}, 131072), 0, false, false, "/api/action"},
        {"over the limit", head(Method::Post, "/api/action", {json}, 131073), 413, true, true},
        {"larger limit", head(Method::Post, "/api/feedback/send", {json}, 1000000), 0, false, false,
         "/api/feedback/send"},
        {"chunked", head(Method::Post, "/api/action", {json}, {}, true), 0, false, false, "/api/action"},
        {"raw, any type", head(Method::Put, "/api/history/a/bookmark", {{"content-type", "text/plain"}}, 2), 0, false,
         false, "/api/history/{id}/bookmark"},
        {"continue", head(Method::Post, "/api/action", {json, {"expect", "100-Continue"}}, 2), 0, false, false,
         "/api/action", true},
        {"continue, no body", head(Method::Post, "/api/action", {json, {"expect", "100-continue"}}), 0, false, false,
         "/api/action", false},
        {"continue, refused", head(Method::Post, "/api/action", {{"expect", "100-continue"}}, 2), 415, true, true},
    };
    auto router = table();
    GuardConfig config{kPort, kToken};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plan = plan_request(router, config, c.head);
        if (c.status) {
            ASSERT_TRUE(plan.answer.has_value());
            EXPECT_EQ(plan.answer->status, c.status);
            EXPECT_EQ(plan.answer->close, c.close);
            EXPECT_EQ(plan.answer->header("content-security-policy") != nullptr, c.secured);
            continue;
        }
        ASSERT_FALSE(plan.answer.has_value()) << plan.answer->status << " " << plan.answer->body;
        EXPECT_EQ(plan.route ? plan.route->pattern : "", c.pattern);
        EXPECT_EQ(plan.send_continue, c.send_continue);
    }
}

TEST(Frame, WrongMethodListsThePathsMethods) {
    auto plan = plan_request(table(), {kPort, kToken}, head(Method::Trace, "/"));
    ASSERT_TRUE(plan.answer);
    EXPECT_EQ(*plan.answer->header("allow"), "GET, HEAD");
    EXPECT_TRUE(plan.answer->body.empty());
    plan = plan_request(table(), {kPort, kToken}, head(Method::Get, "/api/action"));
    EXPECT_EQ(*plan.answer->header("allow"), "POST");
}

TEST(Frame, TheCallCarriesPlainValues) {
    auto h = head(Method::Post, "/api/action?a=b%20c", {{"content-type", "application/json"}}, 16);
    auto plan = plan_request(table(), {kPort, kToken}, h);
    auto call = make_call(h, plan, R"({"action":"stop"})");
    EXPECT_EQ(call.path, "/api/action");
    EXPECT_EQ(call.query, "a=b%20c");
    EXPECT_EQ(call.json, Json::parse(R"({"action":"stop"})"));

    plan = plan_request(table(), {kPort, kToken}, h);
    try {
        (void)make_call(h, plan, "{");
        FAIL() << "read a broken body";
    } catch (const Refusal& r) {
        EXPECT_EQ(r.response().status, 400u);
    }
}

TEST(Frame, SerialisesTheHead) {
    auto r = text(200, "hello");
    EXPECT_EQ(serialize_head(r), "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 5\r\n\r\n");
    auto file = static_file("", "image/svg+xml");
    file.close = true;
    EXPECT_EQ(serialize_head(file),
              "HTTP/1.1 200 OK\r\ncontent-type: image/svg+xml\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
}

}  // namespace
}  // namespace kivo::http
