#pragma once
// Pasting a result again (the held result, or the last dictation): the text
// is fitted to the field it goes into now, as a fresh dictation is, and what
// was seen is kept in the session.

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kivo::delivery {

// `text` with its seams fitted to the field that `report` (the desktop
// port's focused-text report, as returned) describes; unchanged when the
// report is no usable field. Callers skip the report altogether when the
// daemon is headless or focused-text use is off.
std::string fit_insertion(std::string_view text, const Json& report);

// Writes "focused_text_delivery" (the report as returned) and
// "delivered_text" into the current session's context.
void record_insertion(Json& session_context, const Json& report, std::string_view delivered);

// The entry appended to a re-delivered dictation's history record.
Json redelivery_entry(std::string_view delivered, std::string timestamp);

}  // namespace kivo::delivery
