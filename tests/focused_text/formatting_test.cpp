/*
 * Checks how dictated text is fitted to the field it goes into. One step, format_dictation,
 * adjusts wording: first letter, repeated list marker, final period and trailing em dash. The
 * other, format_insertion, handles the join with the neighbouring characters: spaces and doubled
 * punctuation. The diagnostics run both and report the text before, between and after them. Fields
 * are written with a caret mark, so each row shows the context that decides its result.
 */
#include <gtest/gtest.h>

#include "field.hpp"
#include "focused_text/formatting.hpp"

using namespace kivo;
using namespace kivo::focused_text;
using test::field;

// Lower-casing after a modal needs a word before it on the line and nothing but a space after it,
// and it spares "I", "NASA" and "OpenGL". A sentence boundary does the reverse and raises the
// first letter; ß becomes SS, so the text can grow. Abbreviations, numbers and initialisms before
// a period are no boundary, so the dictated case stays as it was.
TEST(FormatDictation, Table) {
    // A dictated marker is dropped when its kind matches the empty item: "1. " goes after "3. "
    // although the numbers differ, but "- " stays after "- [ ] " and only the letter behind it is
    // raised. Before a lower-case word or a comma, "Big deal." loses its period; before "World" or
    // a line break it keeps it. "Mr.", "USA.", "Page 12." and a text of two sentences keep theirs
    // even where the line goes on.
    struct Case {
        std::string field;
        std::string text;
        std::string want;
    } cases[] = {
        // A modal verb before the caret expects the sentence to go on in lower case.
        {"We should |", "Check the logs.", "check the logs."},
        {"We should |", "I think so.", "I think so."},
        {"We should |", "NASA launched it.", "NASA launched it."},
        {"We should |", "OpenGL works.", "OpenGL works."},
        {"We should, |", "Check the logs.", "Check the logs."},
        {"should |", "Check the logs.", "Check the logs."},
        {"We can't |", "Check the logs.", "Check the logs."},
        {"- we should |", "Check the logs.", "Check the logs."},  // a bullet line starts afresh
        {"3. we should |", "Check the logs.", "check the logs."},
        // A definite sentence boundary before the caret.
        {"Done. |", "and then more.", "And then more."},
        {"Really? |", "ßo what.", "SSo what."},
        {"See e.g. |", "Maybe.", "Maybe."},
        {"See e.g. |", "maybe.", "maybe."},
        {"Call Dr. |", "smith.", "smith."},
        {"Call Dr. |", "Smith.", "Smith."},
        {"Version 2. |", "then.", "then."},
        {"The USA. |", "then.", "then."},
        // A dictated marker after an empty item is dropped, the item starts a sentence.
        {"- |", "- buy milk", "Buy milk"},
        {"3. |", "1. Call the bank.", "Call the bank."},
        {"3. |", "call the bank.", "Call the bank."},
        {"- [ ] |", "- [ ] buy milk", "Buy milk"},
        {"- [ ] |", "- buy milk", "- Buy milk"},
        // The final period goes where the line goes on.
        {"hello | world", "Big deal.", "Big deal"},
        {"hello |, world", "Big deal.", "Big deal"},
        {"hello | World", "Big deal.", "Big deal."},
        {"hello |\nworld", "Big deal.", "Big deal."},
        {"hello | world", "Mr.", "Mr."},
        {"hello | world", "USA.", "USA."},
        {"hello | world", "First. Second.", "First. Second."},
        {"hello | world", "Page 12.", "Page 12."},
        // A list without final periods; a heading.
        {"- b\n- |", "buy milk.", "Buy milk"},
        {"# |", "release notes.", "release notes"},
        // A trailing em dash goes, an en dash stays.
        {"Thanks |", "Thanks —  ", "Thanks"},
        {"Thanks |", "Thanks –", "Thanks –"},
        {"|", "hello.", "hello."},
        {"|", "", ""},
    };
    for (auto& c : cases) {
        EXPECT_EQ(format_dictation(c.text, field(c.field)), c.want) << c.field << " + " << c.text;
    }
}

TEST(FormatDictation, UnusableSnapshotOnlyDropsTheEmDash) {
    // With a usable snapshot this field would lower the first letter to "check it"; the capital
    // that stays shows that the context is ignored.
    auto s = field("We should |");
    s.valid = false;
    EXPECT_EQ(format_dictation("Check it —", s), "Check it");
    EXPECT_EQ(format_dictation("Check it. ", s), "Check it. ");
    EXPECT_EQ(format_insertion("Check", s), "Check");
    EXPECT_EQ(strip_terminal_em_dash("a — "), "a");
    // Trailing spaces are trimmed only together with a final dash, so this text keeps its space.
    EXPECT_EQ(strip_terminal_em_dash("a—b "), "a—b ");
    EXPECT_EQ(strip_terminal_em_dash("—"), "");
}

// Spaces are judged on both sides: "x" between "word" and "more" becomes " x ", while "more"
// before a closing bracket gets only the left one. Empty text stays empty and gains no space.
TEST(FormatInsertion, Table) {
    // A final mark is dropped when the same mark follows the caret directly, so "world." before
    // "." gives " world"; with a space between them it stays. "etc." and "USA." need their own
    // period and keep it. "Page 2." loses it here, although format_dictation keeps the one in
    // "Page 12.".
    struct Case {
        std::string field;
        std::string text;
        std::string want;
    } cases[] = {
        {"end|", "start", " start"},
        {"end |", "start", "start"},
        {"(|", "start", "start"},
        {"word|)", "more", " more"},
        {"word|more", "x", " x "},
        {"日本|", "語", "語"},
        {"Hello|.", "world.", " world"},
        {"Hello| .", "world.", " world."},
        {"Hello|.", "etc.", " etc."},
        {"Hello|.", "USA.", " USA."},
        {"Hello|.", "Page 2.", " Page 2"},
        {"Wow|!", "Wow!", " Wow"},
        {"a|,", "b,", " b"},
        {"a|?", "?", "?"},  // too short to be a doubled mark
        {"Hello.|", "Next", " Next"},
        {"say “|”", "hi", "hi"},
        {"f|(x)", "g", " g "},
        {"+|(x)", "g", "g "},
        {"|", "start", "start"},
        {"x|", "", ""},
    };
    for (auto& c : cases) EXPECT_EQ(format_insertion(c.text, field(c.field)), c.want) << c.field << " + " << c.text;
}

// The rule depends on the side a character stands on: a letter followed by an opening bracket gets
// a space, a bracket followed by a letter does not. The ellipsis works the same way, wanting a
// space after it but none before. A no-break space already counts as a space, CJK text takes none,
// and an Arabic digit or an underscore acts like a letter.
TEST(FormatInsertion, BoundarySpaces) {
    struct Case {
        char32_t left, right;
        bool want;
    } cases[] = {
        {U'a', U'b', true},   {U'a', U' ', false}, {U'\u00A0', U'b', false}, {U'語', U'a', false},
        {U'a', U'ア', false}, {U'a', U'"', false}, {U'«', U'a', false},     {U'(', U'a', false},
        {U'a', U')', false},  {U'a', U'…', false}, {U'a', U'‰', false},     {U'a', U'(', true},
        {U'-', U'(', false},  {U'.', U'a', true},  {U'…', U'a', true},      {U'-', U'a', false},
        {U'_', U'a', true},   {U'٣', U'a', true},  {U'}', U'a', true},      {U'%', U'a', false},
    };
    // A narrow stream has no character output for char32_t, so failures print the code points as
    // numbers.
    for (auto& c : cases)
        EXPECT_EQ(needs_boundary_space(c.left, c.right), c.want)
            << static_cast<unsigned>(c.left) << " " << static_cast<unsigned>(c.right);
}

TEST(FormattingWords, AbbreviationsInitialismsAndBoundaries) {
    // Case is ignored beyond ASCII as well: "MÄR" matches just as "Mär" does.
    for (auto w : {"dr", "Mr", "MS", "mrs", "ca", "nr", "No", "vs", "etc", "prof", "resp", "incl", "bzw", "vgl",
                   "bsp", "Str", "jan", "feb", "Mär", "MÄR", "apr", "jun", "jul", "aug", "sep", "sept", "okt", "nov",
                   "dez"})
        EXPECT_TRUE(is_common_abbreviation(w)) << w;
    // The word is expected without its final period, so "dr." does not match. "mar" without the
    // umlaut is not accepted in place of "mär".
    for (auto w : {"mar", "may", "dec", "oct", "e.g", "dr.", "doctor", ""}) EXPECT_FALSE(is_common_abbreviation(w)) << w;
    for (auto w : {"A", "US", "USA", "ÄÖÜ"}) EXPECT_TRUE(looks_like_initialism(w)) << w;
    // The limit is three letters, all upper case: "USAF" is too long, "U2" holds a digit, and the
    // single character ǅ is title case, not upper case.
    for (auto w : {"Usa", "USAF", "", "U2", "ǅ"}) EXPECT_FALSE(looks_like_initialism(w)) << w;

    // The two answers are independent. "Done.  " ends a sentence, but the spaces after the period
    // stop its removal; "Ok ." is the opposite. "A. b." and the text with a line break end a
    // sentence yet keep their period. After a number, even ½, a period is neither.
    struct Case {
        std::string text;
        bool boundary;
        bool removable;
    } cases[] = {
        {"Done.", true, true},       {"Done.  ", true, false},    {"Done!", true, false},
        {"Done…", true, false},      {"Done", false, false},      {"e.g.", false, false},
        {"Dr.", false, false},       {"2024.", false, false},     {"USA.", false, false},
        {"Ok .", false, true},       {"A. b.", true, false},      {"line\nmore.", true, false},
        {"Über.", true, true},       {"½.", false, false},        {".", false, false},
    };
    for (auto& c : cases) {
        EXPECT_EQ(has_definite_sentence_boundary(c.text), c.boundary) << c.text;
        EXPECT_EQ(removable_terminal_period(c.text), c.removable) << c.text;
    }
    EXPECT_TRUE(is_word_like(U'_'));
    EXPECT_TRUE(is_word_like(U'ª'));
    EXPECT_FALSE(is_word_like(U'-'));
    // The two code points are neighbours, the half-width katakana wo and the middle dot just
    // before it, so they pin the lower edge of that range.
    EXPECT_TRUE(is_cjk(U'\uFF66'));
    EXPECT_FALSE(is_cjk(U'\uFF65'));
}

TEST(FormattingDiagnostics, ExplainBothSteps) {
    // The previous item "- b" has no period, so "Hello." becomes "Hello"; the insertion step then
    // adds a space after "a". The caret is at 7: four characters for the first line with its
    // break, three for "- a".
    auto d = formatting_diagnostics("Hello.", field("- b\n- a|"));
    EXPECT_EQ(d.size(), 14u);
    // Compares the whole serialized text, so a renamed key, an added key or another rule_version
    // fails here.
    EXPECT_EQ(dump_compact(d),
              R"({"after":"Hello","anchor":7,"before":"Hello.","boundary_changed":true,"changed":true,"cursor":7,)"
              R"("duplicate_bullet_removed":false,"insertion":" Hello","rule_version":6,"snapshot_usable":true,)"
              R"("terminal_em_dash_removed":false,"terminal_period_policy":{"current_line_prefix":"- a",)"
              R"("marker":"- ","reason":"neighbor_has_no_terminal_punctuation","reference_direction":"previous",)"
              R"("reference_line":"- b","remove":true},"terminal_period_removable":true,)"
              R"("terminal_period_removed":true})");

    // Three changes meet in one text: the repeated bullet goes, the dash goes, and the item then
    // starts with a capital. The space before the caret is already there, so the boundary step
    // changes nothing.
    auto dup = formatting_diagnostics("- buy milk —", field("- |"));
    EXPECT_EQ(dup["after"], "Buy milk");
    EXPECT_EQ(dup["duplicate_bullet_removed"], true);
    EXPECT_EQ(dup["terminal_em_dash_removed"], true);
    EXPECT_EQ(dup["boundary_changed"], false);

    auto unusable = field("- |");
    // Marking the field sensitive makes it unusable, so the bullet and the period stay although
    // the line is an empty item; only the dash and the spaces around it go.
    unusable.sensitive = true;
    auto u = formatting_diagnostics("- buy milk. — ", unusable);
    EXPECT_EQ(u["snapshot_usable"], false);
    EXPECT_EQ(u["after"], "- buy milk.");
    EXPECT_EQ(u["insertion"], "- buy milk.");
    EXPECT_EQ(u["duplicate_bullet_removed"], false);
    EXPECT_EQ(u["terminal_period_removable"], false);
    EXPECT_EQ(u["terminal_period_policy"]["reason"], "unusable_snapshot");
}
