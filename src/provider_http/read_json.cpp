/*
 * Turns a provider's reply into one JSON value by checking, in order, its status, its declared
 * length, the bytes as they arrive and the JSON syntax, each failure becoming an Error that starts
 * with the caller's label.
 */
#include <boost/system/system_error.hpp>

#include "provider_http/provider_http.hpp"

namespace kivo::provider_http {

namespace {

const char* status_hint(unsigned status) {
    if (status == 401 || status == 403) return "check your provider key and access";
    if (status == 429) return "check provider quota or wait before trying again";
    return "check provider availability";
}

}  // namespace

runtime::Awaitable<Json> read_json(Response response, std::string label) {
    auto status = response.status();
    if (status < 200 || status > 299)
        throw Error(label + " failed with HTTP " + std::to_string(status) + ": " + status_hint(status));
    // Refuses an oversized reply before its first read; one that declares no length is caught by
    // the count in the loop.
    if (auto declared = response.content_length(); declared && *declared > kReplyLimit)
        throw Error(label + " response is too large");

    std::string body;
    // Example: with 2,097,000 bytes read, a next piece of 152 bytes still fits and one of 153 is
    // refused before it is appended.
    std::uint64_t total = 0;
    for (;;) {
        std::optional<std::string> piece;
        bool broken = false;
        try {
            piece = co_await response.read_some();
        } catch (const TransportError&) {
            broken = true;
        }
        if (broken) throw Error(label + " response could not be read");
        if (!piece) break;
        // total never exceeds the limit here, so the subtraction cannot wrap.
        if (piece->size() > kReplyLimit - total) throw Error(label + " response is too large");
        total += piece->size();
        body += *piece;
    }
    auto value = try_parse_json(body, DuplicateKeys::KeepLast);
    if (!value) throw Error(label + " response was invalid");
    co_return std::move(*value);
}

}  // namespace kivo::provider_http
