// Words, windows and the alignment of pasted words with their edited form.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/unicode.hpp"
#include "edit_observation/observer.hpp"
#include "focused_text/snapshot.hpp"

namespace kivo::test {
namespace {

namespace eo = edit_observation;

std::u32string u(std::string_view s) { return unicode::decode(s); }

// An observer whose baseline is `before + pasted + after` (generation 7, revision 2).
eo::Observer pasted(const std::string& before, const std::string& pasted, const std::string& after) {
    focused_text::Snapshot s;
    s.focused = s.valid = true;
    s.text = before + pasted + after;
    s.focus_generation = 7;
    s.revision = 2;
    auto o = eo::Observer::without_snapshot(pasted);
    o->set_baseline_for_test(s, unicode::scalar_count(before));
    return std::move(*o);
}

std::vector<std::string> word_texts(std::string_view text) {
    auto chars = u(text);
    std::vector<std::string> out;
    for (auto r : eo::words(chars, 0, chars.size())) out.push_back(unicode::encode(chars.substr(r.start, r.end - r.start)));
    return out;
}

TEST(Words, SplitsOnNonTokenCharactersAndTrimsSentencePunctuation) {
    using V = std::vector<std::string>;
    EXPECT_EQ(word_texts("Check the logs."), (V{"Check", "the", "logs"}));
    EXPECT_EQ(word_texts("note: 'quoted' e-mail a@b.io C++ #tag v1.2/x_y"),
              (V{"note", "quoted", "e-mail", "a@b.io", "C++", "#tag", "v1.2/x_y"}));
    EXPECT_EQ(word_texts("... -- :: 'x'."), (V{"x"}));  // runs without a letter or digit are no words
    EXPECT_EQ(word_texts("Zoë café naïve ٣ 日本"), (V{"Zoë", "café", "naïve", "٣", "日本"}));
    // "e" plus a combining acute stays one word.
    EXPECT_EQ(word_texts("cafe\u0301 ok"), (V{"cafe\u0301", "ok"}));
    EXPECT_EQ(word_texts("a,b;c!d?e(f)"), (V{"a", "b", "c", "d", "e", "f"}));

    // Runs are cut at the bounds even inside a word.
    auto chars = u("hello world");
    EXPECT_EQ(eo::words(chars, 2, 8), (std::vector<eo::Range>{{2, 5}, {6, 8}}));
}

TEST(NormalizedTail, AllowsUpToEightAddedTrailingWhiteSpaceCharacters) {
    EXPECT_EQ(eo::Observer::normalized_tail(U"a\n", U"a\n\n\n"), U"a\n");
    EXPECT_EQ(eo::Observer::normalized_tail(U"a", U"a \n\t\u00a0\u2003  \n"), U"a");  // 8 added
    EXPECT_EQ(eo::Observer::normalized_tail(U"a", U"a         "), U"a         ");    // 9 added
    EXPECT_EQ(eo::Observer::normalized_tail(U"a  ", U"a "), U"a ");                  // fewer: unchanged
}

struct AlignCase {
    const char* name;
    std::string before, inserted, after, edited;  // `edited` replaces `inserted`
    std::string original, replacement, excerpt;   // expected correction, or
    std::string refusal;                          // the refusal word
};

TEST(Align, CorrectionsAndRefusals) {
    const std::string a120(120, 'a'), b120(120, 'b'), a121(121, 'a'), b121(121, 'b');
    const std::vector<AlignCase> cases = {
        {"one word", "", "Check the logs.", "", "Check the lags.", "logs", "lags", "Check the lags.", ""},
        {"first and third of five", "Say ", "one two three four five", " now", "uno two tres four five",
         "one two three", "uno two tres", "uno two tres four five", ""},
        {"sentence end is no change", "", "Deploy to Quorvane.", "", "Deploy to Kworvane", "Quorvane", "Kworvane",
         "Deploy to Kworvane", ""},
        {"punctuation only", "", "Hello, world.", "", "Hello world!", "", "", "", "formatting_only"},
        {"spacing only", "x ", "one two", " y", "one   two", "", "", "", "formatting_only"},
        {"word deleted", "", "one two three", "", "one three", "", "", "", "insertion_or_deletion_only"},
        {"word added", "", "one two", "", "one big two", "", "", "", "insertion_or_deletion_only"},
        {"glued to the word before", "x", "foo bar", " end", "baz bar", "", "", "", "partial_boundary_token"},
        {"glued to the word after", "see ", "foo bar", "x", "foo baz", "", "", "", "partial_boundary_token"},
        {"glued, but the other word changed", "x", "foo bar", " end", "foo baz", "bar", "baz", "foo baz", ""},
        {"120 characters", "", a120, "", b120, a120, b120, b120, ""},
        {"121 characters", "", a121, "", b121, "", "", "", "edit_too_large"},
    };
    for (const auto& c : cases) {
        auto o = pasted(c.before, c.inserted, c.after);
        auto result = o.align(u(c.before + c.edited + c.after), 4321);
        if (!c.refusal.empty()) {
            ASSERT_TRUE(std::holds_alternative<std::string_view>(result)) << c.name;
            EXPECT_EQ(std::get<std::string_view>(result), c.refusal) << c.name;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<eo::Correction>(result))
            << c.name << ": " << std::get<std::string_view>(result);
        EXPECT_EQ(std::get<eo::Correction>(result),
                  (eo::Correction{c.original, c.replacement, c.excerpt, 7, 2, 4321}))
            << c.name;
    }
}

TEST(Align, ExcerptKeepsAHundredCharactersBeforeTheChangeAndAtMost240) {
    std::string words;
    for (int i = 0; i < 60; ++i) words += "word" + std::to_string(i % 10) + " ";  // 360 characters
    std::string edited = words;
    edited.replace(180, 5, "WORD0");  // the 31st word
    auto o = pasted("intro ", words, "");
    auto c = std::get<eo::Correction>(o.align(u("intro " + edited), 0));
    EXPECT_EQ(c.original, "word0");
    EXPECT_EQ(c.replacement, "WORD0");
    EXPECT_EQ(c.dictation_excerpt, edited.substr(80, 240));
    // Near the start of the paste the excerpt begins at the paste.
    auto early = pasted("intro ", "alpha beta", " rest");
    EXPECT_EQ(std::get<eo::Correction>(early.align(u("intro alpha gamma rest"), 0)).dictation_excerpt, "alpha gamma");
}

TEST(Align, WindowThatChangesTextOutsideThePasteIsRefused) {
    auto o = pasted("Note: ", "Check the logs.", " end");
    EXPECT_EQ(std::get<std::string_view>(o.align(u("Memo: Check the lags. end"), 0)), "outside_insertion");
    EXPECT_EQ(std::get<std::string_view>(o.align(u("Note: Check the lags. and"), 0)), "outside_insertion");
    EXPECT_FALSE(o.inside_insertion(u("Note: end")));  // shorter than the text around the paste
    EXPECT_TRUE(o.inside_insertion(u("Note:  end")));  // the paste removed whole
    EXPECT_TRUE(o.inside_insertion(u("Note: x end")));
}

TEST(Windows, ExpansionPlacesAFieldThatLostItsOuterEnds) {
    const std::string before = "0123456789 the intro of this note, ";  // 35 characters
    const std::string after = " and a closing sentence after it.";
    auto o = pasted(before, "Check the logs.", after);
    // The first 10 characters scrolled out of the provider's text.
    auto w = o.expand_window(u(before.substr(10) + "Check the lags." + after));
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, u(before + "Check the lags." + after));
    // Fewer than 16 characters of anchor would remain: not placed this way.
    EXPECT_FALSE(o.expand_window(u(before.substr(20) + "Check the lags." + after)));
    // Two placements are ambiguous.
    auto twice = pasted("x", "yy", "");
    EXPECT_TRUE(twice.expand_window(U"xzz"));
}

TEST(Windows, LocalEditIgnoresChangesFarFromThePaste) {
    const std::string before = "Far away text that the user also edits. Then: ";
    const std::string after = " Finally the closing text, also edited later.";
    auto o = pasted(before, "Check the logs.", after);
    std::string far_before = before, far_after = after;
    far_before[0] = 'S';
    far_after[far_after.size() - 2] = 'D';
    const auto current = u(far_before + "Check the lags." + far_after);
    EXPECT_FALSE(o.expand_window(current));
    auto w = o.local_window_edit(current);
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, u(before + "Check the lags." + after));  // in baseline coordinates
    EXPECT_EQ(std::get<eo::Correction>(o.align(*w, 0)).replacement, "lags");

    // More than 32 characters changed outside the paste: no window.
    std::string much = before;
    for (std::size_t i = 0; i < 34; ++i) much[i] = '#';
    EXPECT_FALSE(o.local_window_edit(u(much + "Check the lags." + after)));
    // The left context moved by more than 16 characters.
    EXPECT_FALSE(o.local_window_edit(u(before + std::string(17, '~') + "Check the lags." + after)));
}

// The field " bb a" with "bb a" pasted after the space, now "b bb ba b": the
// paste may begin after any of three spaces, and two of the readings score the
// same with different phrase pairs ("a" → "ba b", "bb a" → "b").
TEST(Windows, EquallyScoredDifferentPairsGiveNoWindow) {
    auto o = pasted(" ", "bb a", "");
    EXPECT_FALSE(o.expand_window(U"b bb ba b"));
    EXPECT_FALSE(o.local_window_edit(U"b bb ba b"));

    // Through a poll this ends the observation as an edit it cannot place.
    focused_text::Snapshot s;
    s.focused = s.valid = true;
    s.program = "p";
    s.text = " bb a";
    s.focus_generation = 7;
    s.revision = 2;
    auto watched = eo::Observer::without_snapshot("bb a");
    watched->set_baseline_for_test(s, 1);
    s.text = "b bb ba b";
    s.revision = 3;
    EXPECT_EQ(watched->poll(s, 1000), eo::Poll{eo::Finished{"outside_insertion"}});
}

}  // namespace
}  // namespace kivo::test
