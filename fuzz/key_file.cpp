// The key file's dotenv text, with its expansions and the key-name rules.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "credentials/dotenv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The reader never sees more than the key file's bound.
    if (size > 65536) return 0;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<kivo::credentials::DotenvAssignment> assignments;
    try {
        assignments = kivo::credentials::parse_dotenv(text);
    } catch (const kivo::credentials::DotenvError&) {
        return 0;
    }
    std::size_t total = 0;
    for (const auto& a : assignments) {
        total += a.value.size();
        if (a.name.empty() || a.value.find('\0') != std::string::npos) std::abort();
    }
    if (total > kivo::credentials::kMaxDotenvExpandedBytes) std::abort();
    return 0;
}
