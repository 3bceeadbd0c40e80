#include "voice/commands.hpp"

namespace kivo::voice {

bool matches_command(std::string_view, std::string_view) { return false; }

std::optional<FlagPhrase> flag_comment(std::string_view) { return std::nullopt; }

Intent intent(std::string_view text, bool replay, const std::optional<std::string>& review_target,
              std::string_view trigger_phrase) {
    if (replay) return {};
    if (review_target) return {Intent::Kind::Captured, review_target};
    if (matches_command(text, trigger_phrase)) return {Intent::Kind::ReviewTrigger, std::nullopt};
    return {};
}

}  // namespace kivo::voice
