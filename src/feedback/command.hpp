#pragma once
// The spoken feedback command ("feedback, the paste was slow"): a dictation
// that is a message to the developers rather than text to paste.

#include <optional>
#include <string>
#include <string_view>

namespace kivo::feedback {

// The message when `text` begins with the word "feedback" (any case, after
// white space or an opening quotation mark), with the separators after the
// word skipped and white space trimmed; it may be empty. Never in a replay.
std::optional<std::string> command(std::string_view text, bool replay);

}  // namespace kivo::feedback
