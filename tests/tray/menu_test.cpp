/*
 * Checks the two text steps between the daemon's reply and the menu, with neither a bus nor a
 * child process. One parses the reply into a list and tells a refused reply (nullopt) from an
 * empty list; the other turns a preview into a label. Both run over tables whose case name is
 * printed on a mismatch.
 */
#include <gtest/gtest.h>

#include "tray/menu.hpp"

namespace kivo::tray {
namespace {

// Counts pieces, not bytes: 72 times the euro sign is 216 bytes. A count of zero or less gives an
// empty string.
std::string repeat(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(DictationLabel, CollapsesWhiteSpaceAndCutsAtSeventyTwoCharacters) {
    struct Case {
        const char* name;
        std::string preview;
        std::string label;
    };
    // In the case measured after collapsing, the input has 2 + 72 + 2 = 76 characters, but 36 x's
    // joined by 35 blanks leave 71, so nothing is cut.
    const Case cases[] = {
        {"exactly 72 is whole", repeat("a", 72), repeat("a", 72)},
        {"73 is cut with an ellipsis", repeat("a", 73), repeat("a", 72) + "\u2026"},
        {"counts characters, not bytes", repeat("\u00e9", 72), repeat("\u00e9", 72)},
        {"cuts multibyte text on a character", repeat("\u20ac", 80), repeat("\u20ac", 72) + "\u2026"},
        {"collapses tabs, line breaks and outer blanks", "  one \n\t  two  ", "one two"},
        {"collapses Unicode spaces", "a\u00a0\u2003b\u3000c", "a b c"},
        {"length is measured after collapsing", "  " + repeat("x ", 36) + "  ", repeat("x ", 35) + "x"},
        {"only white space gives an empty label", " \t\n ", ""},
        {"text unchanged otherwise", "Hello, world.", "Hello, world."},
    };
    for (const auto& c : cases) EXPECT_EQ(dictation_label(c.preview), c.label) << c.name;
}

TEST(RecentDictationsReply, ReadsTheListAndRefusesAnyOtherShape) {
    using List = std::vector<RecentDictation>;
    struct Case {
        const char* name;
        std::string reply;
        std::optional<List> expected;
    };
    // One bad entry refuses the whole list, even after a good one. Repeated ids in separate
    // entries pass, while a repeated key within one object does not. The ok key is not required,
    // and a line break after the JSON is accepted.
    const Case cases[] = {
        {"daemon order kept, repeated ids kept",
         R"({"dictations":[{"id":"b","preview":"new"},{"id":"a","preview":"old"},{"id":"a","preview":"old"}],"ok":true})"
         "\n",
         List{{"b", "new"}, {"a", "old"}, {"a", "old"}}},
        {"empty list", R"({"ok":true,"dictations":[]})", List{}},
        {"extra keys ignored", R"({"x":1,"dictations":[{"id":"a","preview":"p","at":"t"}]})", List{{"a", "p"}}},
        {"entry without preview", R"({"dictations":[{"id":"a","preview":"p"},{"id":"b"}]})", std::nullopt},
        {"non-string id", R"({"dictations":[{"id":7,"preview":"p"}]})", std::nullopt},
        {"null preview", R"({"dictations":[{"id":"a","preview":null}]})", std::nullopt},
        {"entry not an object", R"({"dictations":["a"]})", std::nullopt},
        {"dictations not an array", R"({"dictations":{}})", std::nullopt},
        {"no dictations key", R"({"ok":true})", std::nullopt},
        {"top level not an object", R"([])", std::nullopt},
        {"duplicate key at top level", R"({"dictations":[],"dictations":[]})", std::nullopt},
        {"duplicate key in an entry", R"({"dictations":[{"id":"a","id":"b","preview":"p"}]})", std::nullopt},
        {"not JSON", "Error: Kivo is not running", std::nullopt},
        {"empty output", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_recent_dictations(c.reply), c.expected) << c.name;
}

}  // namespace
}  // namespace kivo::tray
