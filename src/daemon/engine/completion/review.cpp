// The end of a session spoken as a review command: the trigger phrase starts
// a correction review of the previous dictation and opens its window; a
// dictation captured by the review window was a turn of it, already answered
// by the pipeline. Either way nothing is pasted.

#include "daemon/engine/completion/rules.hpp"
#include "daemon/engine/engine.hpp"
#include "store/layout.hpp"

namespace kivo::daemon::engine {

namespace {
constexpr const char* kCorrectionPage = "/correction";
}  // namespace

runtime::Awaitable<void> Engine::complete_review(result::ReviewCommand review) {
    submit_after_paste_ = false;
    continue_after_ = false;
    review_capture_.reset();

    std::optional<std::string> message = std::move(review.error);
    if (review.start_review) {
        std::vector<store::layout::LabelRecord> labels;
        try {
            labels = co_await app_.repository.list();
        } catch (...) {
            runtime::rethrow_if_aborted();  // an unreadable history offers nothing to review
        }
        if (const auto* source = completion::review_source(labels, session_->id)) {
            auto begin = app_.review.begin(*source);
            co_await std::move(begin);
            try {
                co_await open_web_page(kCorrectionPage);
            } catch (...) {
                runtime::rethrow_if_aborted();
                message = completion::kOpenCorrection;
            }
        } else {
            message = completion::kNothingToReview;
        }
    }

    std::string word = review.start_review ? "review_command" : "review_message";
    co_await finish_command(std::move(word), message);
    // Named first: g++ 12 destroys a temporary argument of a co_await expression twice.
    std::optional<std::string> shown = message ? std::move(message) : std::string(completion::kReviewStarted);
    co_await phase(protocol::Phase::Idle, std::move(shown));
}

}  // namespace kivo::daemon::engine
