// The end of a session spoken as a review command: the trigger phrase starts
// a correction review of the previous dictation and opens its window; a
// dictation captured by the review window was a turn of it, already answered
// by the pipeline. Either way nothing is pasted.

#include "daemon/engine/completion/rules.hpp"
#include "daemon/engine/engine.hpp"
#include "runtime/attempt.hpp"
#include "store/layout.hpp"

namespace kivo::daemon::engine {

namespace {
constexpr const char* kCorrectionPage = "/correction";
}  // namespace

runtime::Awaitable<void> Engine::complete_review(pipeline::result::ReviewCommand review) {
    live_.submit_after_paste = false;
    live_.continue_after = false;
    live_.review_capture.reset();

    std::optional<std::string> message = std::move(review.error);
    if (review.start_review) {
        // An unreadable history offers nothing to review.
        auto listed = co_await runtime::attempt(app_.repository.list());
        auto labels = listed.value ? std::move(*listed.value) : std::vector<store::layout::LabelRecord>{};
        if (const auto* source = completion::review_source(labels, live_.session->id)) {
            auto begin = app_.review.begin(*source);
            co_await std::move(begin);
            if (!co_await runtime::attempt(open_web_page(kCorrectionPage))) message = completion::kOpenCorrection;
        } else {
            message = completion::kNothingToReview;
        }
    }

    auto status = review.start_review ? protocol::SessionStatus::ReviewCommand : protocol::SessionStatus::ReviewMessage;
    co_await finish_command(status, message);
    // Named first: g++ 12 destroys a temporary argument of a co_await expression twice.
    std::optional<std::string> shown = message ? std::move(message) : std::string(completion::kReviewStarted);
    co_await phase(protocol::Phase::Idle, std::move(shown));
}

}  // namespace kivo::daemon::engine
