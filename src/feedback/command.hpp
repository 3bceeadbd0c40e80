#pragma once
// The spoken feedback command ("feedback, the paste was slow"): a dictation
// that is a message to the developers rather than text to paste. Not
// recognised yet: every transcript is plain dictation.

#include <optional>
#include <string>
#include <string_view>

namespace kivo::feedback {

// The message when `text` is the feedback command; never in a replay.
std::optional<std::string> command(std::string_view text, bool replay);

}  // namespace kivo::feedback
