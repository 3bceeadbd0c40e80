// Candidate test, suggestions and decisions.

#include <gtest/gtest.h>

#include "core/unicode.hpp"
#include "dictionary/dictionary.hpp"
#include "helpers.hpp"

namespace kivo::dictionary {
namespace {

using testing::entry;
using testing::error_of;

TEST(DictionaryCandidate, ShortOneLinePhrasesThatReallyDiffer) {
    // Eight words are allowed, but 8 * 15 letters and 7 spaces make 127 characters, so only the
    // limit of 120 can refuse this one.
    const std::string eight_words_of_15 = "abcdefghijklmno abcdefghijklmno abcdefghijklmno abcdefghijklmno "
                                          "abcdefghijklmno abcdefghijklmno abcdefghijklmno abcdefghijklmno";
    // Each row holds a name, the original, the replacement and the verdict. Line breaks and
    // control characters are refused even at the very end, so they are looked for before trimming,
    // while the sides are compared after it. Both sides need a letter or digit. Bidirectional
    // overrides and isolates are refused, but a plain right-to-left mark is ordinary text in
    // Hebrew and passes.
    const std::vector<std::tuple<const char*, std::string, std::string, bool>> cases = {
        {"respelling", "Cloud flair", "Cloudflare", true},
        {"case only", "github", "GitHub", true},
        {"eight words", "a", "one two three four five six seven eight", true},
        {"120 characters", "a", std::string(120, 'x'), true},
        {"trailing line break", "Cloud flair", "Cloudflare\n", false},
        {"carriage return", "Cloud\rflair", "Cloudflare", false},
        {"nine words", "a", "one two three four five six seven eight nine", false},
        {"121 characters", "a", std::string(121, 'x'), false},
        {"eight long words", "a", eight_words_of_15, false},
        {"only punctuation", "a", "?!-", false},
        {"only symbols", "€€", "b", false},
        {"blank side", "  ", "b", false},
        {"differ only in outer white space", " Kivo", "Kivo\t", false},
        {"digits count", "to", "2", true},
        {"override in the replacement", "Cloud flair", "Cloud\u202Eflare", false},
        {"isolate in the original", "\u2066Cloud flair", "Cloudflare", false},
        {"line separator at the end", "Cloud flair", "Cloudflare\u2028", false},
        {"escape in the original", "Cloud\x1b flair", "Cloudflare", false},
        {"right-to-left mark", "\u05E9\u05DC\u05D5\u05DD", "\u05E9\u05DC\u05D5\u05DD\u200F!", true},
    };
    for (const auto& [name, original, replacement, expected] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(is_candidate(original, replacement), expected);
    }
}

TEST(DictionarySuggest, AddsAPendingTermOnceAndKeepsTheWordingAsEdited) {
    Dictionary d{{entry("r", "Nova Lex", "rejected")}};
    EXPECT_TRUE(d.suggest(" omar write ", "  Omawrite "));
    ASSERT_EQ(d.entries.size(), 2u);
    auto added = d.entries.back();
    EXPECT_TRUE(testing::is_uuid_v4(added.id));
    // The random id is checked on its own and then replaced, so the comparison below can cover the
    // whole entry, including the fields that must keep their defaults.
    added.id = "x";
    // The term is trimmed, while the original keeps its outer spaces as they were edited.
    EXPECT_EQ(added, (Entry{.id = "x", .term = "Omawrite", .original = " omar write ", .status = "pending"}));

    EXPECT_FALSE(d.suggest("a", "OMAWRITE"));
    // A tab matches the space in "Nova Lex", since white space and case are folded before
    // comparing.
    EXPECT_FALSE(d.suggest("a", "nova\tlex"));  // refused before, still blocked
    EXPECT_EQ(d.entries.size(), 2u);
    // A discarded suggestion may come back.
    d.decide(d.entries.back().id, "discard", "");
    EXPECT_TRUE(d.suggest("omar write", "Omawrite"));
    // As written, the pair is not tested again here.
    EXPECT_TRUE(d.suggest("a", "inner\ttab"));
}

TEST(DictionarySuggest, StopsAtTheEntryLimit) {
    Dictionary d;
    // The terms are all distinct and none is "Fresh", so the refusal can only come from the limit,
    // not from a duplicate.
    for (std::size_t i = 0; i < kMaxEntries; ++i) d.entries.push_back(entry(std::to_string(i), "t" + std::to_string(i)));
    EXPECT_FALSE(d.suggest("a", "Fresh"));
    EXPECT_EQ(d.entries.size(), kMaxEntries);
}

TEST(DictionaryDecide, ActionsByStatus) {
    struct Case {
        const char* name;
        const char* status;
        const char* action;
        std::string description;
        const char* error = "";  // empty: succeeds
        // The last field, so a row that names a missing entry has to spell out its error too.
        const char* id = "t";
    };
    // The rows also fix which error wins. An overlong description is reported before the entry is
    // looked up, so id "gone" with 501 characters gets the length message. Describing is only for
    // accepted entries: a pending one gives an unknown action, and other statuses count as already
    // reviewed.
    const Case cases[] = {
        {"accept", "pending", "accept", "  What it is "},
        {"accept with nothing", "pending", "accept", ""},
        {"reject", "pending", "reject", "ignored"},
        {"discard", "pending", "discard", ""},
        {"describe accepted", "accepted", "describe", " Note "},
        {"describe pending", "pending", "describe", "", "Unknown dictionary action"},
        {"unknown word", "pending", "Accept", "", "Unknown dictionary action"},
        {"accept accepted", "accepted", "accept", "", "Suggestion has already been reviewed"},
        {"discard accepted", "accepted", "discard", "", "Suggestion has already been reviewed"},
        {"reject rejected", "rejected", "reject", "", "Suggestion has already been reviewed"},
        {"describe rejected", "rejected", "describe", "", "Suggestion has already been reviewed"},
        {"other status word", "maybe", "accept", "", "Suggestion has already been reviewed"},
        {"describe a gone entry", "accepted", "describe", "", "Suggestion no longer exists", "gone"},
        {"long description, even to discard", "pending", "discard", std::string(501, 'd'),
         "Description is limited to 500 characters"},
        {"long description before the lookup", "pending", "reject", std::string(501, 'd'),
         "Description is limited to 500 characters", "gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto target = entry("t", "Term", c.status);
        target.original = "term";
        target.description = "old";
        // The target stands second, behind an unrelated entry, so a decision that acted on the
        // wrong position would show.
        Dictionary d{{entry("o", "Other"), target}};
        const Dictionary before = d;
        auto error = error_of([&] { d.decide(c.id, c.action, c.description); });
        if (*c.error) {
            EXPECT_EQ(error, c.error);
            // A refused decision leaves the entries exactly as they were, revision included.
            EXPECT_EQ(d.entries, before.entries);
            continue;
        }
        EXPECT_EQ(error, "(no error)");
        std::string action = c.action;
        if (action == "discard") {
            // Only the target goes; no trace of it is kept.
            EXPECT_EQ(d.entries, std::vector<Entry>{before.entries[0]});
            continue;
        }
        const Entry& after = d.entries[1];
        EXPECT_EQ(after.revision, 1u);
        EXPECT_EQ(after.status, action == "reject" ? "rejected" : "accepted");
        // Rejecting drops the original wording but keeps the old description and ignores the one
        // passed in.
        EXPECT_EQ(after.original, action == "reject" ? "" : "term");
        // Accepting or describing replaces the description with the trimmed text: "  What it is "
        // is stored as "What it is", and an empty one clears "old".
        EXPECT_EQ(after.description, action == "reject" ? "old" : unicode::trim(c.description));
    }
}

}  // namespace
}  // namespace kivo::dictionary
