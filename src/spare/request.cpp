#include "spare/request.hpp"

#include <cstdint>
#include <cstring>

namespace kivo::spare {

namespace {

// Names the layout, so that a spare of another build refuses the request
// instead of misreading it.
constexpr char kMagic[4] = {'K', 'S', 'P', '1'};
constexpr std::uint8_t kNewProcessGroup = 1;
constexpr std::uint8_t kEndWithParent = 2;
constexpr std::size_t kHeader = sizeof kMagic + 1 + 2 * sizeof(std::uint32_t);

void put_count(std::string& out, std::size_t n) {
    auto v = static_cast<std::uint32_t>(n);
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

void put_string(std::string& out, std::string_view s) {
    out.append(s);
    out.push_back('\0');
}

}  // namespace

std::string encode(const Request& request) {
    std::string out(kMagic, sizeof kMagic);
    std::uint8_t flags = (request.new_process_group ? kNewProcessGroup : 0) | (request.end_with_parent ? kEndWithParent : 0);
    out.push_back(static_cast<char>(flags));
    put_count(out, request.argv.size());
    put_count(out, request.env.size());
    put_string(out, request.path);
    for (const auto& a : request.argv) put_string(out, a);
    for (const auto& e : request.env) put_string(out, e);
    return out;
}

std::optional<Program> decode(std::span<char> bytes) {
    if (bytes.size() < kHeader || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return std::nullopt;
    const auto flags = static_cast<std::uint8_t>(bytes[sizeof kMagic]);
    if ((flags & ~(kNewProcessGroup | kEndWithParent)) != 0) return std::nullopt;
    std::uint32_t argc = 0, envc = 0;
    std::memcpy(&argc, bytes.data() + sizeof kMagic + 1, sizeof argc);
    std::memcpy(&envc, bytes.data() + sizeof kMagic + 1 + sizeof argc, sizeof envc);
    // Each string takes at least its terminator: counts beyond the bytes left are false.
    const std::size_t rest = bytes.size() - kHeader;
    if (argc == 0 || argc > rest || envc > rest - argc) return std::nullopt;

    Program program;
    program.new_process_group = (flags & kNewProcessGroup) != 0;
    program.end_with_parent = (flags & kEndWithParent) != 0;
    program.argv.reserve(argc + 1);
    program.env.reserve(envc + 1);
    std::size_t at = kHeader;
    auto next = [&]() -> char* {
        if (at >= bytes.size()) return nullptr;
        auto* start = bytes.data() + at;
        auto* end = static_cast<char*>(std::memchr(start, '\0', bytes.size() - at));
        if (!end) return nullptr;
        at += static_cast<std::size_t>(end - start) + 1;
        return start;
    };
    char* path = next();
    if (!path || *path == '\0') return std::nullopt;
    program.path = path;
    for (std::uint32_t i = 0; i < argc; ++i) {
        char* a = next();
        if (!a) return std::nullopt;
        program.argv.push_back(a);
    }
    for (std::uint32_t i = 0; i < envc; ++i) {
        char* e = next();
        if (!e) return std::nullopt;
        program.env.push_back(e);
    }
    if (at != bytes.size()) return std::nullopt;
    program.argv.push_back(nullptr);
    program.env.push_back(nullptr);
    return program;
}

}  // namespace kivo::spare
