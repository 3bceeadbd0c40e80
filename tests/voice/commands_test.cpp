#include <gtest/gtest.h>

#include "voice/commands.hpp"

namespace kivo::voice {

void PrintTo(const FlagPhrase& flag, std::ostream* os) { *os << (flag.comment ? "comment " + *flag.comment : "no comment"); }

namespace {

TEST(Intent, ReplayIsDictationAndAnOpenReviewCapturesWhateverIsSaid) {
    std::optional<std::string> review = "3f1c2b7e-0000-4000-8000-000000000001";
    EXPECT_EQ(intent("anything", true, review, "correction"), Intent{});
    EXPECT_EQ(intent("correction", true, review, "correction"), Intent{});
    EXPECT_EQ(intent("make it formal", false, review, "correction"), (Intent{Intent::Kind::Captured, review}));
    EXPECT_EQ(intent("Correction.", false, review, "correction"), (Intent{Intent::Kind::Captured, review}));
    EXPECT_EQ(intent("Hello world.", false, std::nullopt, "correction"), Intent{});
}

TEST(Intent, TheTriggerPhraseAloneStartsAReviewAndAnEmptyTriggerNever) {
    EXPECT_EQ(intent("Correction!", false, std::nullopt, "correction"), (Intent{Intent::Kind::ReviewTrigger, {}}));
    EXPECT_EQ(intent(" Korrektur. ", false, std::nullopt, "Korrektur"), (Intent{Intent::Kind::ReviewTrigger, {}}));
    EXPECT_EQ(intent("Correction please", false, std::nullopt, "correction"), Intent{});
    EXPECT_EQ(intent("", false, std::nullopt, ""), Intent{});
    EXPECT_EQ(intent("...", false, std::nullopt, ""), Intent{});
}

TEST(MatchesCommand, WholeUtteranceWithEdgePunctuationAndCaseIgnored) {
    struct Case {
        const char* text;
        const char* phrase;
        bool match;
    };
    const Case cases[] = {
        {" Settings. ", "settings", true},
        {"\u3000Settings.\u00A0", "settings", true},  // ideographic and no-break spaces are white space
        {"„History!“", "history", true},
        {"CORRECTION…", "correction", true},
        {"\"'settings'\"", "settings", true},
        {"‘History’?", "History", true},
        {"STRASSE", "straße", false},  // full lower-casing keeps ß apart from ss
        {"İstanbul", "i̇stanbul", true},  // İ lower-cases to i + combining dot above
        {"Correction—", "correction", false},
        {"–correction", "correction", false},
        {"correction please", "correction", false},
        {"settings.history", "settings", false},
        {"set tings", "settings", false},
        {". settings", "settings", false},  // white space is trimmed before punctuation only
        {"", "settings", false},
        {"...", "settings", false},
        {"settings", "", false},
        {"", "", false},
        {"settings", " settings", false},  // the phrase is taken as it is
    };
    for (const auto& c : cases)
        EXPECT_EQ(matches_command(c.text, c.phrase), c.match) << c.text << " / " << c.phrase;
}

TEST(FlagComment, CommandWithAndWithoutComment) {
    struct Case {
        const char* text;
        std::optional<FlagPhrase> expected;
    };
    const std::optional<FlagPhrase> no_comment = FlagPhrase{};
    auto with = [](const char* comment) { return std::optional<FlagPhrase>(FlagPhrase{comment}); };
    const Case cases[] = {
        {"flag", no_comment},
        {"Flag.", no_comment},
        {"flag!!!", no_comment},
        {"FLAG", no_comment},
        {"  fLaG  ", no_comment},
        {"\"Flag\"", no_comment},
        {"flag .,;", no_comment},
        {"flag…", no_comment},
        {"…Flag: wrong term", with("wrong term")},
        {"flag — wrong word", with("wrong word")},
        {"Flag, “Zentctl” misspelled!", with("“Zentctl” misspelled!")},
        {"flag - wrong", with("- wrong")},
        {"flag: the name is wrong.", with("the name is wrong.")},
        {"flag wrong", with("wrong")},
        {"Flag,\u00A0 ok", with("ok")},
        {"flag ,: 'x'", with("'x'")},  // separators before the white space only
        {"flagged", std::nullopt},
        {"flagé", std::nullopt},
        {"flag2", std::nullopt},
        {"flag_x", std::nullopt},
        {"flä g", std::nullopt},
        {"fla", std::nullopt},
        {"", std::nullopt},
        {"...", std::nullopt},
        {"— flag", std::nullopt},  // white space after the punctuation is not skipped
        {"red flag", std::nullopt},
        {"ﬂag", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(flag_comment(c.text), c.expected) << c.text;
}

TEST(CommandPunctuation, AsciiPunctuationDashesQuotesAndEllipsisOnly) {
    for (char32_t c = 0; c < 0x80; ++c) {
        bool ascii_punct = (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
                           (c >= 0x7B && c <= 0x7E);
        EXPECT_EQ(is_command_punctuation(c), ascii_punct) << static_cast<unsigned>(c);
    }
    for (char32_t c : {U'\u2013', U'\u2014', U'\u2018', U'\u2019', U'\u201C', U'\u201D', U'\u201E', U'\u2026'})
        EXPECT_TRUE(is_command_punctuation(c)) << static_cast<unsigned>(c);
    for (char32_t c : {U'\u00BF', U'\u00A1', U'\u00AB', U'\u2015', U'\u201A', U'\u3002', U' '})
        EXPECT_FALSE(is_command_punctuation(c)) << static_cast<unsigned>(c);
}

}  // namespace
}  // namespace kivo::voice
