#include "voice/capture.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace kivo::voice {
namespace {

const std::string kId = "6f1c2b9e-8d1a-4c3e-9a57-2b8f0e4d1c3a";

TEST(ReviewCapture, OnlyTheFocusedReviewCapturesAndABusyOneRefuses) {
    review::ReviewState idle{.id = kId, .busy = false};
    review::ReviewState busy{.id = kId, .busy = true};
    Json focused{{"review_id", kId}, {"composer_id", nullptr}};
    EXPECT_EQ(review_capture(idle, focused, false), kId);
    EXPECT_EQ(review_capture(std::nullopt, focused, false), std::nullopt);
    EXPECT_EQ(review_capture(idle, focused, true), std::nullopt) << "a test or replay is never a review turn";
    EXPECT_EQ(review_capture(idle, Json{{"review_id", nullptr}}, false), std::nullopt);
    EXPECT_EQ(review_capture(idle, Json{{"review_id", "other"}}, false), std::nullopt);
    EXPECT_EQ(review_capture(idle, Json::object(), false), std::nullopt);
    EXPECT_EQ(review_capture(idle, Json(), false), std::nullopt);
    EXPECT_EQ(review_capture(busy, Json{{"review_id", "other"}}, false), std::nullopt)
        << "a busy review elsewhere does not stop dictation";
    try {
        review_capture(busy, focused, false);
        ADD_FAILURE() << "a busy focused review must refuse";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Wait for the correction conversation to respond");
    }
}

TEST(ComposerCapture, OnlyTheFocusedComposerCapturesBusyOrNot) {
    composer::ComposerState state;
    state.id = kId;
    state.busy = true;
    EXPECT_EQ(composer_capture(state, Json{{"composer_id", kId}}, false), kId);
    EXPECT_EQ(composer_capture(state, Json{{"composer_id", kId}}, true), std::nullopt);
    EXPECT_EQ(composer_capture(std::nullopt, Json{{"composer_id", kId}}, false), std::nullopt);
    EXPECT_EQ(composer_capture(state, Json{{"composer_id", nullptr}}, false), std::nullopt);
    EXPECT_EQ(composer_capture(state, Json{{"review_id", kId}}, false), std::nullopt);
}

}  // namespace
}  // namespace kivo::voice
