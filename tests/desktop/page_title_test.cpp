#include "desktop/page_title.hpp"

#include <gtest/gtest.h>

namespace kivo::desktop {
namespace {

TEST(WindowTitles, IdsFollowThePrefixAsAUuid) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    const std::string p(kComposerTitlePrefix);
    struct Case {
        std::string title;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {p + id, id},
        {p + upper, upper},
        {p + id + " - Chromium", id},
        {p + id + " - ", id},
        {p + id + " \u2014 Chromium", std::nullopt},
        {p + id + "x", std::nullopt},
        {p + id + " -", std::nullopt},
        {p + id.substr(0, 35), std::nullopt},
        {p + "0f8fad5b-d9cb-469f-a165-70867728950g", std::nullopt},
        {p + "0f8fad5bd9cb-469f-a165-70867728950ee", std::nullopt},
        {"Kivo · Correction review · " + id, std::nullopt},
        {" " + p + id, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(title_id(c.title, kComposerTitlePrefix), c.id) << c.title;
    EXPECT_EQ(title_id("Kivo · Correction review · " + id, kReviewTitlePrefix), id);
}

TEST(WindowTitles, ComposerMarkerIsThePrefixAndTheId) {
    EXPECT_EQ(composer_title_marker("abc"), "Kivo · Message composer · abc");
}

}  // namespace
}  // namespace kivo::desktop
