// One line a client sends to the daemon's control socket.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/error.hpp"
#include "protocol/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    kivo::protocol::Request request;
    try {
        request = kivo::protocol::Request::parse(text);
    } catch (const kivo::Error&) {
        return 0;
    }
    try {
        request.validate();
    } catch (const kivo::Error&) {
    }
    // What the client writes, the daemon reads back the same.
    std::string wire;
    try {
        wire = request.to_json_text();
    } catch (const kivo::Error&) {
        return 0;  // a path that is not UTF-8 has no wire form
    }
    if (!(kivo::protocol::Request::parse(wire) == request)) std::abort();
    return 0;
}
