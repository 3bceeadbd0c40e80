#pragma once
// The reply that refuses a control request, as the dispatcher and the engine
// both send it.

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kivo::protocol {

// "ok" false and the user's sentence.
inline Json error_reply(std::string_view message) { return Json{{"error", std::string(message)}, {"ok", false}}; }

}  // namespace kivo::protocol
