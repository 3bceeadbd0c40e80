#pragma once
// Whether a new dictation belongs to the open correction review or message
// composer: only when that window had focus as the recording began (the
// capture context names it by the id in its title).

#include <optional>
#include <string>

#include "composer/service.hpp"
#include "core/json.hpp"
#include "review/state.hpp"

namespace kivo::voice {

inline constexpr const char* kReviewBusy = "Wait for the correction conversation to respond";

// The review's id when the context's "review_id" is it; none without a review
// or for a replayed session. Throws kivo::Error kReviewBusy while that review
// waits for the language model.
std::optional<std::string> review_capture(const std::optional<review::ReviewState>& review, const Json& context,
                                          bool replay);

// The composer's id when the context's "composer_id" is it; a busy composer
// still captures (it refuses the change itself later).
std::optional<std::string> composer_capture(const std::optional<composer::ComposerState>& composer,
                                            const Json& context, bool replay);

}  // namespace kivo::voice
