#include "http/guard.hpp"

#include "core/crypto.hpp"

namespace kivo::http {

std::optional<Response> guard(const GuardConfig& config, Method method, std::string_view path,
                              const Headers& headers) {
    const std::string host = "127.0.0.1:" + std::to_string(config.port);
    const std::string origin = "http://" + host;

    // Byte for byte: "localhost", another case or another port is another
    // site to the browser, and a DNS name pointing here is a rebinding attack.
    const auto* sent_host = find_header(headers, "host");
    bool local = sent_host && *sent_host == host;
    if (local) {
        const auto* sent_origin = find_header(headers, "origin");
        local = !sent_origin || *sent_origin == origin;
    }
    if (local) {
        const auto* site = find_header(headers, "sec-fetch-site");
        local = !site || *site == "none" || *site == "same-origin";
    }
    if (!local) return text(403, std::string(kLocalAccessOnly));

    bool needs_token = path == "/api/keys" || (method != Method::Get && method != Method::Head);
    if (needs_token) {
        const auto* token = find_header(headers, kTokenHeader);
        if (!token || config.token.empty() || !constant_time_equal(*token, config.token)) return text(403, std::string(kInvalidToken));
    }
    return std::nullopt;
}

void add_security_headers(Response& response) {
    response.set_header("cache-control", "no-store");
    response.set_header("content-security-policy", std::string(kContentSecurityPolicy));
    response.set_header("x-content-type-options", "nosniff");
}

}  // namespace kivo::http
