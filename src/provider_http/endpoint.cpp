#include "provider_http/endpoint.hpp"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <array>
#include <cstdlib>
#include <optional>

#include "core/error.hpp"

namespace kivo::provider_http {

namespace {

struct Provider {
    std::string_view base;
    const char* variable;
    std::string_view secure_scheme;
    std::string_view plain_scheme;
    const char* refusal;
};

constexpr std::array<Provider, 3> kProviders{{
    {"wss://stt-rt.soniox.com", "KIVO_SONIOX_STREAM_BASE", "wss", "ws",
     "KIVO_SONIOX_STREAM_BASE must be a wss:// address (ws:// only for a loopback host)"},
    {"https://api.soniox.com", "KIVO_SONIOX_API_BASE", "https", "http",
     "KIVO_SONIOX_API_BASE must be an https:// address (http:// only for a loopback host)"},
    {"https://api.cerebras.ai", "KIVO_CEREBRAS_API_BASE", "https", "http",
     "KIVO_CEREBRAS_API_BASE must be an https:// address (http:// only for a loopback host)"},
}};

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The override as a base to which the fixed path is appended, or nothing
// when it is refused.
std::optional<std::string> usable_base(std::string_view text, const Provider& provider) {
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) return std::nullopt;
    const auto& url = *parsed;
    std::string scheme(url.scheme());
    bool secure = ascii_iequals(scheme, provider.secure_scheme);
    bool plain = ascii_iequals(scheme, provider.plain_scheme);
    if (!secure && !plain) return std::nullopt;
    if (!url.has_authority() || url.encoded_host().empty() || url.has_userinfo() || url.has_query() ||
        url.has_fragment())
        return std::nullopt;
    if (url.has_port() && (url.port().empty() || url.port_number() == 0)) return std::nullopt;
    // Boost.URL 1.81 ends the host after a leading IPv4 address and reads the
    // rest as the path: "http://127.0.0.1.example.org" would pass for a
    // loopback address. After a host the path is empty or starts with "/".
    if (!url.encoded_path().empty() && url.encoded_path().front() != '/') return std::nullopt;
    std::string host;
    if (url.host_type() == boost::urls::host_type::ipv6)
        host = url.host_ipv6_address().to_string();
    else
        host = url.host();
    if (plain && !is_loopback_host(host)) return std::nullopt;
    std::string base(text);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
    if (ascii_iequals(host, "localhost") || ascii_iequals(host, "localhost.")) return true;
    if (host == "::1" || host == "[::1]") return true;
    auto v4 = boost::urls::parse_ipv4_address(host);
    return v4 && (v4->to_uint() >> 24) == 127;
}

std::string configured_base(std::string_view text, std::string_view source) {
    const Provider web{"", nullptr, "https", "http", nullptr};
    auto base = usable_base(text, web);
    if (!base) throw Error(std::string(source) + " must be an https:// address (http:// only for a loopback host)");
    return *base;
}

std::string endpoint(std::string_view address) {
    for (const auto& provider : kProviders) {
        if (address.substr(0, provider.base.size()) != provider.base) continue;
        auto path = address.substr(provider.base.size());
        if (!path.empty() && path.front() != '/') continue;
        const char* value = std::getenv(provider.variable);
        if (!value || !*value) return std::string(address);
        auto base = usable_base(value, provider);
        if (!base) throw Error(provider.refusal);
        return *base + std::string(path);
    }
    throw Error("not a provider address: " + std::string(address));
}

}  // namespace kivo::provider_http
