#include <gtest/gtest.h>

#include "http/router.hpp"

namespace kivo::http {
namespace {

using Kind = Router::Match::Kind;

Handler nothing() {
    return [](Call) { return answered(empty(204)); };
}

Router router_table() {
    std::vector<Route> routes;
    for (auto [method, pattern] : std::vector<std::pair<Method, std::string>>{
             {Method::Get, "/"},
             {Method::Get, "/api/status"},
             {Method::Get, "/api/settings"},
             {Method::Put, "/api/settings"},
             {Method::Get, "/api/history/{id}"},
             {Method::Put, "/api/history/{id}/bookmark"},
             {Method::Get, "/assets/{*path}"},
             {Method::Get, "/assets/fixed"},
         })
        routes.push_back(Route{method, pattern, nothing()});
    return Router(std::move(routes), nothing());
}

TEST(Router, MatchesTheRawPathExactly) {
    struct Case {
        Method method;
        std::string path;
        Kind kind;
        std::string pattern;  // Route: the row's; WrongMethod: the allow list
        std::vector<std::string> params;
    };
    const std::vector<Case> cases = {
        {Method::Get, "/", Kind::Route, "/", {}},
        {Method::Head, "/api/status", Kind::Route, "/api/status", {}},
        {Method::Get, "/api/status/", Kind::Fallback, "", {}},
        {Method::Get, "//api/status", Kind::Fallback, "", {}},
        {Method::Get, "/API/status", Kind::Fallback, "", {}},
        {Method::Get, "/api/%73tatus", Kind::Fallback, "", {}},
        {Method::Post, "/api/status", Kind::WrongMethod, "GET, HEAD", {}},
        {Method::Delete, "/api/settings", Kind::WrongMethod, "GET, HEAD, PUT", {}},
        {Method::Put, "/api/settings", Kind::Route, "/api/settings", {}},
        {Method::Get, "/api/history/abc-1", Kind::Route, "/api/history/{id}", {"abc-1"}},
        {Method::Get, "/api/history/a%20b%2Fc", Kind::Route, "/api/history/{id}", {"a b/c"}},
        {Method::Get, "/api/history/%C3%A9", Kind::Route, "/api/history/{id}", {"\xC3\xA9"}},
        {Method::Get, "/api/history/%ff", Kind::BadParam, "", {}},
        {Method::Get, "/api/history/%zz", Kind::BadParam, "", {}},
        {Method::Get, "/api/history/%4", Kind::BadParam, "", {}},
        {Method::Post, "/api/history/%ff", Kind::WrongMethod, "GET, HEAD", {}},
        {Method::Get, "/api/history/", Kind::Fallback, "", {}},
        {Method::Get, "/api/history/a/b", Kind::Fallback, "", {}},
        {Method::Put, "/api/history/x/bookmark", Kind::Route, "/api/history/{id}/bookmark", {"x"}},
        {Method::Get, "/assets/a/b.css", Kind::Route, "/assets/{*path}", {"a/b.css"}},
        {Method::Get, "/assets/..%2Findex.html", Kind::Route, "/assets/{*path}", {"../index.html"}},
        {Method::Get, "/assets/%ff", Kind::BadParam, "", {}},
        {Method::Get, "/assets/fixed", Kind::Route, "/assets/fixed", {}},
        {Method::Get, "/assets/", Kind::Fallback, "", {}},
        {Method::Trace, "/nowhere", Kind::Fallback, "", {}},
    };
    auto router = router_table();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(method_name(c.method)) + " " + c.path);
        auto m = router.match(c.method, c.path);
        EXPECT_EQ(m.kind, c.kind);
        if (c.kind == Kind::Route) {
            ASSERT_NE(m.route, nullptr);
            EXPECT_EQ(m.route->pattern, c.pattern);
            EXPECT_EQ(m.params, c.params);
        }
        if (c.kind == Kind::WrongMethod) {
            EXPECT_EQ(m.allow, c.pattern);
        }
    }
}

}  // namespace
}  // namespace kivo::http
