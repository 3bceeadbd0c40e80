#pragma once
// Spoken commands inside a finished transcript: "settings", "history", the
// flag phrase with its comment, and the review trigger. A command is the whole
// utterance, so a dictation that merely contains the word is never swallowed.

#include <optional>
#include <string>
#include <string_view>

namespace kivo::voice {

// Punctuation that may surround or introduce a spoken command: ASCII
// punctuation, the en and em dashes, typographic quotes and the ellipsis.
bool is_command_punctuation(char32_t c);

// The whole transcript is the spoken command `phrase`: equal after trimming
// white space and then punctuation from its ends (dashes stay, so "Correction—"
// is not "correction"), both sides lower-cased. An empty phrase matches nothing.
bool matches_command(std::string_view text, std::string_view phrase);

// The flag command, with the comment that followed it (none: no comment).
struct FlagPhrase {
    std::optional<std::string> comment;
    bool operator==(const FlagPhrase&) const = default;
};
// nullopt: the text is not a flag command ("flagged" and "flag2" are words of
// their own, not the command).
std::optional<FlagPhrase> flag_comment(std::string_view text);

// What a transcript is for, before correction.
struct Intent {
    enum class Kind {
        Dictation,      // plain dictation
        ReviewTrigger,  // the trigger phrase: discuss the previous dictation
        Captured,       // a turn of the open correction review `review_id`
    };
    Kind kind = Kind::Dictation;
    std::optional<std::string> review_id;
    bool operator==(const Intent&) const = default;
};
// A replay is always plain dictation; a session captured by an open review is
// a turn of it whatever it says.
Intent intent(std::string_view text, bool replay, const std::optional<std::string>& review_target,
              std::string_view trigger_phrase);

}  // namespace kivo::voice
