// Finding the context anchors and the pasted text in a later field text.

#include <gtest/gtest.h>

#include "core/unicode.hpp"
#include "edit_observation/anchors.hpp"

namespace kivo::edit_observation {
namespace {

using Positions = std::vector<std::size_t>;

// `n` filler characters that never match an anchor.
std::string pad(std::size_t n) { return std::string(n, '.'); }

// A left anchor is reported by the position where it ends, a right one by where it begins, because
// those are the sides that touch the paste. Either counts only within 16 characters of the edge,
// 16 included.
TEST(Anchors, CandidatesWithinTheTolerance) {
    struct Case {
        const char* name;
        bool left;
        std::string text;
        std::string anchor;
        std::size_t edge;  // start for a left anchor, end for a right one
        Positions expected;
    };
    // In the first case abc ends at 10 + 3 = 13, which is 3 from the edge at 10, and again at 50,
    // which is 40 away and dropped. An empty anchor skips the distance test: it gives 0 on the
    // left and the text length on the right, wherever the edge lies.
    const Case cases[] = {
        {"left: ends 3 after start, and 40 after", true, pad(10) + "abc" + pad(34) + "abc", "abc", 10, {13}},
        {"left: ends exactly 16 before start", true, pad(4) + "abc" + pad(40), "abc", 23, {7}},
        {"left: ends exactly 16 after start", true, pad(20) + "abc" + pad(5), "abc", 7, {23}},
        {"left: 17 before or after does not count", true, pad(4) + "abc" + pad(34) + "abc", "abc", 24, {}},
        {"left: overlapping occurrences each count", true, pad(5) + "aaaa", "aa", 5, {7, 8, 9}},
        {"left: anchor at the very start", true, "abc" + pad(5), "abc", 0, {3}},
        {"left: empty anchor", true, pad(50), "", 40, {0}},
        {"right: begins exactly 16 before and after end", false, pad(4) + "xyz" + pad(29) + "xyz", "xyz", 20, {4, 36}},
        {"right: 17 away does not count", false, pad(3) + "xyz" + pad(31) + "xyz", "xyz", 20, {}},
        {"right: at the very end", false, pad(8) + "xyz", "xyz", 8, {8}},
        {"right: empty anchor is the text's length", false, pad(50), "", 3, {50}},
        {"right: text shorter than the anchor", false, "xy", "xyz", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = unicode::decode(c.text);
        auto anchor = unicode::decode(c.anchor);
        EXPECT_EQ(c.left ? left_anchor_candidates(text, anchor, c.edge) : right_anchor_candidates(text, anchor, c.edge),
                  c.expected);
    }
}

// Matches do not overlap here, unlike the anchor candidates: after a hit at 0 in aaaaa the search
// goes on at 2, and the single a left at 4 is too short for another. An empty paste has no
// location, rather than one at each position.
TEST(Anchors, InsertionLocations) {
    struct Case {
        const char* text;
        const char* inserted;
        Positions expected;
    };
    const Case cases[] = {
        {"aaaa", "aa", {0, 2}},
        {"aaaaa", "aa", {0, 2}},
        {"é: aa", "aa", {3}},  // characters, not bytes
        {"Check the logs. Check the logs.", "Check the logs.", {0, 16}},
        {"Check the lags.", "Check the logs.", {}},
        {"abc", "", {}},
        {"", "abc", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(locate_insertion(unicode::decode(c.text), unicode::decode(c.inserted)), c.expected);
    }
}

}  // namespace
}  // namespace kivo::edit_observation
