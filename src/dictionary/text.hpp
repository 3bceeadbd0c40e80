#pragma once
// Text rules shared by the dictionary's operations (not part of its interface).

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::dictionary::text {

// `contains_term` on texts already lower-cased, so that one paste is
// lower-cased once for all the terms it is checked against.
bool contains_lowered(std::string_view lowered_text, std::string_view lowered_term);

// A term of 1 to 120 characters after trimming, without control characters
// or bidirectional controls.
// Returns the trimmed term or throws "Term must contain 1–120 characters on one line".
std::string checked_term(std::string_view term);

// Throws "Description is limited to 500 characters" when `description`,
// counted before trimming, is longer.
void check_description(std::string_view description);

}  // namespace kivo::dictionary::text
