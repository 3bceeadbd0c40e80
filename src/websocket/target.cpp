#include <boost/url/parse.hpp>

#include "websocket/connection.hpp"

namespace kivo::websocket {

std::optional<Target> parse_target(std::string_view url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return std::nullopt;
    const auto& u = *parsed;
    std::string scheme(u.scheme());
    // Schemes ignore case: "WSS" must select TLS just as "wss" does.
    for (auto& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    Target target;
    if (scheme == "wss")
        target.tls = true;
    else if (scheme != "ws")
        return std::nullopt;
    // After a host the path is empty or starts with "/": Boost.URL 1.81 reads
    // "ws://127.0.0.1.example.org" as host 127.0.0.1 and path ".example.org".
    if (!u.has_authority() || u.encoded_host().empty() || u.has_userinfo() || u.has_fragment() ||
        (!u.encoded_path().empty() && u.encoded_path().front() != '/'))
        return std::nullopt;
    // port_number() is 0 for a number past 65535 too, so ":70000" is refused along with ":0" and a
    // bare ":".
    if (u.has_port() && (u.port().empty() || u.port_number() == 0)) return std::nullopt;
    switch (u.host_type()) {
        case boost::urls::host_type::ipv4:
            target.host = u.host_ipv4_address().to_string();
            target.host_is_ip = true;
            break;
        case boost::urls::host_type::ipv6:
            target.host = u.host_ipv6_address().to_string();
            target.host_is_ip = true;
            break;
        case boost::urls::host_type::name:
            target.host = u.host();
            break;
        default:
            return std::nullopt;
    }
    std::string default_port = target.tls ? "443" : "80";
    target.port = u.has_port() ? std::string(u.port()) : default_port;
    target.host_header = target.port == default_port ? std::string(u.encoded_host()) : std::string(u.encoded_host_and_port());
    target.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query()) target.path += "?" + std::string(u.encoded_query());
    return target;
}

}  // namespace kivo::websocket
