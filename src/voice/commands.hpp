#pragma once
// Spoken commands inside a finished transcript ("settings", "history", the
// flag phrase). Their recognition is not built yet: every transcript is
// plain dictation, so nothing a user says is ever swallowed as a command.

#include <optional>
#include <string>
#include <string_view>

namespace kivo::voice {

// The whole transcript is the spoken command `phrase`.
bool matches_command(std::string_view text, std::string_view phrase);

// The flag command, with the comment that followed it (none: no comment).
struct FlagPhrase {
    std::optional<std::string> comment;
    bool operator==(const FlagPhrase&) const = default;
};
// nullopt: the text is not a flag command.
std::optional<FlagPhrase> flag_comment(std::string_view text);

}  // namespace kivo::voice
