// What one client sends on a connection to the web server: heads, lengths,
// chunked bodies with extensions and trailers, requests behind requests.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "http/server.hpp"

namespace {

using namespace kivo::http;

const Router& router() {
    static const Router one(
        {
            {Method::Get, "/hello", [](Call) { return answered(text(200, "hi")); }},
            {Method::Post, "/echo", [](Call call) { return answered(json(200, call.json)); }, Body::Json},
            {Method::Post, "/raw", [](Call) { return answered(empty(204)); }, Body::Raw, 64},
        },
        [](Call) { return answered(empty(404)); });
    return one;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view wire(reinterpret_cast<const char*>(data), size);
    ServerOptions options;
    options.guard = {17843, "t"};
    // Small limits, so that short inputs reach them.
    options.limits.head_bytes = 512;
    options.limits.framing_bytes = 64;
    auto statuses = frame_statuses(wire, router(), options);
    // Each answer stands for a request of at least a request line's bytes.
    if (statuses.size() * 16 > size + 16) std::abort();
    for (unsigned status : statuses)
        if (status < 200 || status > 599) std::abort();
    return 0;
}
