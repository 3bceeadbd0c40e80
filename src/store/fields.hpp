#pragma once
// The typed member reads of the store's record readers: the shared ones, plus
// the session mode.

#include <string_view>

#include "core/record_fields.hpp"
#include "protocol/session_mode.hpp"

namespace kivo::store::fields {

using namespace kivo::fields;

// Missing: dictation; any other value than the two mode words fails.
protocol::SessionMode mode_or_dictation(const Json& object, std::string_view key);

}  // namespace kivo::store::fields
