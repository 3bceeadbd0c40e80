#pragma once
// Input rules of the vocabulary-experiment command.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace kivo::vocabulary_gym {

// The strings of `request[key]`, in order. Throws kivo::Error "missing <key>"
// when the key is absent, "<key> must be a string array" when the value is no
// array or holds anything but strings (null included).
std::vector<std::string> strings(const Json& request, std::string_view key);

// The size of a selection request's input: the bytes of its user message
// ("/messages/1/content") after the first line break, which ends the
// instruction line. 0 when that message is missing, no string, or one line.
std::uint64_t input_bytes(const Json& selection_request);

}  // namespace kivo::vocabulary_gym
