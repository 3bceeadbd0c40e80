#include "voice/commands.hpp"

namespace kivo::voice {

bool matches_command(std::string_view, std::string_view) { return false; }

std::optional<FlagPhrase> flag_comment(std::string_view) { return std::nullopt; }

}  // namespace kivo::voice
