#include <gtest/gtest.h>

#include "voice/commands.hpp"

namespace kivo::voice {
namespace {

TEST(Intent, ReplayIsDictationAndAnOpenReviewCapturesWhateverIsSaid) {
    std::optional<std::string> review = "3f1c2b7e-0000-4000-8000-000000000001";
    EXPECT_EQ(intent("anything", true, review, "correction"), Intent{});
    EXPECT_EQ(intent("make it formal", false, review, "correction"), (Intent{Intent::Kind::Captured, review}));
    EXPECT_EQ(intent("Hello world.", false, std::nullopt, "correction"), Intent{});
}

}  // namespace
}  // namespace kivo::voice
