#pragma once
// The access guard in front of every route. The server listens on loopback
// only, but every page the user's browser opens can send it requests, and so
// can every other program on the machine: the guard admits only requests
// addressed to exactly this host and port, from no page or a page of this
// origin, and wants the request token for everything that changes something
// (and for the provider keys).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace kivo::http {

inline constexpr std::string_view kLocalAccessOnly = "Local access only";
inline constexpr std::string_view kInvalidToken = "Missing or invalid request token";
inline constexpr std::string_view kTokenHeader = "x-kivo-token";

// The three headers of every answer that passed the guard.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; media-src 'self' blob:; connect-src 'self'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

struct GuardConfig {
    std::uint16_t port = 0;
    std::string token;
};

// nullopt when the request may go on; otherwise the plain-text 403 to send,
// which carries none of the security headers. `path` is the raw target
// without its query.
std::optional<Response> guard(const GuardConfig& config, Method method, std::string_view path,
                              const Headers& headers);

// Sets the three headers, replacing a route's own values of those names.
void add_security_headers(Response& response);

}  // namespace kivo::http
