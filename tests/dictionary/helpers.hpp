/*
 * Gives the dictionary tests a fixed clock, a short way to build an entry, the text of a thrown
 * error and a check on generated ids.
 */
#pragma once
// Shared fixtures of the dictionary tests.

#include <cstdint>
#include <regex>
#include <string>

#include "dictionary/dictionary.hpp"
#include "support/support.hpp"

namespace kivo::dictionary::testing {

// The tests' "now", in Unix seconds.
inline constexpr std::int64_t kNow = 1'700'000'000;

inline Entry entry(std::string id, std::string term, std::string status = "accepted") {
    return Entry{.id = std::move(id), .term = std::move(term), .status = std::move(status)};
}

inline std::string error_of(const std::function<void()>& f) { return kivo::test::message_of(f); }

inline bool is_uuid_v4(const std::string& id) {
    // Version 4 puts a 4 at the start of the third group; uppercase digits do not match.
    static const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return std::regex_match(id, v4);
}

}  // namespace kivo::dictionary::testing
