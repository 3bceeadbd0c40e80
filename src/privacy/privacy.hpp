#pragma once
// The program's one definition of a secret in text, and the masking built on it.

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kivo::privacy {

inline constexpr std::string_view kRedacted = "[redacted]";

// True when any of the secret patterns matches anywhere in `text`.
bool contains_sensitive(std::string_view text);

// Every match replaced by "[redacted]", pattern by pattern.
std::string redact(std::string_view text);

// Every string at any depth passed through redact(); keys, numbers, booleans
// and null unchanged.
Json redact_json(Json value);

}  // namespace kivo::privacy
