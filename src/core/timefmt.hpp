#pragma once
// RFC 3339 times in UTC, as stored records write them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

using SystemTime = std::chrono::system_clock::time_point;

// "2024-02-29T23:59:58.007+00:00": UTC, with the fewest fraction digits out of
// 0, 3, 6 or 9 that represent the instant exactly.
std::string format_rfc3339(SystemTime t);
std::string now_rfc3339();

// Accepts "Z" or a numeric offset, any number of fraction digits (up to
// nanoseconds are kept). nullopt for anything else, including impossible dates
// and times outside the clock's range (before 1678 or after 2262).
std::optional<SystemTime> parse_rfc3339(std::string_view text);

// Milliseconds since the Unix epoch.
std::int64_t unix_millis(SystemTime t);
std::int64_t unix_millis_now();

}  // namespace kivo
