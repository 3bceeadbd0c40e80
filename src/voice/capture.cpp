/*
 * Decides whether a recording is bound to the open review or composer by comparing the id named in
 * the capture context with the id of the open state. Both checks share one lookup that treats a
 * missing or non-string id as no match.
 */
#include "voice/capture.hpp"

#include "core/error.hpp"

namespace kivo::voice {

namespace {

bool names(const Json& context, const char* key, const std::string& id) {
    if (!context.is_object()) return false;
    auto it = context.find(key);
    return it != context.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

}  // namespace

std::optional<std::string> review_capture(const std::optional<review::ReviewState>& review, const Json& context,
                                          bool replay) {
    if (!review || replay || !names(context, "review_id", review->id)) return std::nullopt;
    // Reached only once the ids match, so a busy review does not block dictations made elsewhere.
    if (review->busy) throw Error(kReviewBusy);
    return review->id;
}

std::optional<std::string> composer_capture(const std::optional<composer::ComposerState>& composer,
                                            const Json& context, bool replay) {
    if (!composer || replay || !names(context, "composer_id", composer->id)) return std::nullopt;
    return composer->id;
}

}  // namespace kivo::voice
