#include <gtest/gtest.h>

#include <algorithm>

#include "http/guard.hpp"

namespace kivo::http {
namespace {

constexpr const char* kGuardToken = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(Guard, AdmitsOnlyThisOriginAndWantsTheTokenForChanges) {
    enum Answer { Pass, Local, Token };
    struct Case {
        std::string name;
        Method method;
        std::string path;
        Headers headers;
        Answer answer;
    };
    const Header host{"host", "127.0.0.1:17843"};
    const Header token{"x-kivo-token", kGuardToken};
    const std::vector<Case> cases = {
        {"host only", Method::Get, "/api/status", {host}, Pass},
        {"localhost", Method::Get, "/api/status", {{"host", "localhost:17843"}}, Local},
        {"no port", Method::Get, "/api/status", {{"host", "127.0.0.1"}}, Local},
        {"other port", Method::Get, "/api/status", {{"host", "127.0.0.1:1"}}, Local},
        {"ipv6", Method::Get, "/api/status", {{"host", "[::1]:17843"}}, Local},
        {"no host", Method::Get, "/api/status", {}, Local},
        {"first host wrong", Method::Get, "/api/status", {{"host", "evil.example:17843"}, host}, Local},
        {"first host right", Method::Get, "/api/status", {host, {"host", "evil.example:17843"}}, Pass},
        {"same origin", Method::Get, "/api/status", {host, {"origin", "http://127.0.0.1:17843"}}, Pass},
        {"origin other port", Method::Get, "/api/status", {host, {"origin", "http://127.0.0.1:1"}}, Local},
        {"origin null", Method::Get, "/api/status", {host, {"origin", "null"}}, Local},
        {"origin https", Method::Get, "/api/status", {host, {"origin", "https://127.0.0.1:17843"}}, Local},
        {"origin slash", Method::Get, "/api/status", {host, {"origin", "http://127.0.0.1:17843/"}}, Local},
        {"fetch none", Method::Get, "/api/status", {host, {"sec-fetch-site", "none"}}, Pass},
        {"fetch same-origin", Method::Get, "/api/status", {host, {"sec-fetch-site", "same-origin"}}, Pass},
        {"fetch same-site", Method::Get, "/api/status", {host, {"sec-fetch-site", "same-site"}}, Local},
        {"fetch cross-site", Method::Get, "/api/status", {host, {"sec-fetch-site", "cross-site"}}, Local},
        {"local before token", Method::Post, "/api/action", {{"host", "localhost:17843"}}, Local},
        {"post without token", Method::Post, "/api/action", {host}, Token},
        {"post with token", Method::Post, "/api/action", {host, token}, Pass},
        {"token upper case", Method::Post, "/api/action", {host, {"x-kivo-token", "0F8FAD5B-D9CB-469F-A165-70867728950E"}}, Token},
        {"token prefix", Method::Post, "/api/action", {host, {"x-kivo-token", std::string(kGuardToken).substr(0, 35)}}, Token},
        {"token longer", Method::Post, "/api/action", {host, {"x-kivo-token", std::string(kGuardToken) + "0"}}, Token},
        {"token empty", Method::Post, "/api/action", {host, {"x-kivo-token", ""}}, Token},
        {"keys get", Method::Get, "/api/keys", {host}, Token},
        {"keys head", Method::Head, "/api/keys", {host}, Token},
        {"keys with token", Method::Get, "/api/keys", {host, token}, Pass},
        {"settings get", Method::Get, "/api/settings", {host}, Pass},
        {"head", Method::Head, "/api/status", {host}, Pass},
        {"options", Method::Options, "/api/keys", {host}, Token},
        {"trace", Method::Trace, "/", {host}, Token},
        {"unknown method", Method::Other, "/", {host}, Token},
        {"put with token", Method::Put, "/api/status", {host, token}, Pass},
    };
    GuardConfig config{17843, kGuardToken};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = guard(config, c.method, c.path, c.headers);
        switch (c.answer) {
            case Pass:
                EXPECT_FALSE(refused.has_value());
                break;
            case Local:
            case Token:
                ASSERT_TRUE(refused.has_value());
                EXPECT_EQ(refused->status, 403u);
                EXPECT_EQ(refused->body, c.answer == Local ? "Local access only" : "Missing or invalid request token");
                EXPECT_EQ(*refused->header("content-type"), "text/plain; charset=utf-8");
                EXPECT_EQ(refused->header("content-security-policy"), nullptr);
                EXPECT_EQ(refused->header("cache-control"), nullptr);
                break;
        }
    }
}

TEST(Guard, SecurityHeadersReplaceTheRoutesOwn) {
    auto response = text(404, "");
    response.headers.push_back({"cache-control", "max-age=60"});
    add_security_headers(response);
    EXPECT_EQ(*response.header("cache-control"), "no-store");
    EXPECT_EQ(*response.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(response.header("content-security-policy")->size(), 160u);
    EXPECT_EQ(std::count_if(response.headers.begin(), response.headers.end(),
                            [](const Header& h) { return h.name == "cache-control"; }),
              1);
}

TEST(Guard, AServerWithoutATokenAdmitsNoChange) {
    GuardConfig config{17843, ""};
    auto refused = guard(config, Method::Post, "/api/action", {{"host", "127.0.0.1:17843"}, {"x-kivo-token", ""}});
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->body, "Missing or invalid request token");
}

}  // namespace
}  // namespace kivo::http
