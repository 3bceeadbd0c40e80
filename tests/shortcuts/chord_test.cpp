/*
 * Checks the two steps a typed shortcut goes through: normalize turns it into the one canonical
 * spelling or refuses it with a sentence for the user, and conflict_for looks for that spelling
 * among binds shaped like Hyprland's JSON list. The search takes canonical chords, so the order
 * and case that normalize settles are what the conflict tests pass in.
 */
#include "shortcuts/chord.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace kivo::shortcuts {
namespace {

TEST(Normalize, GivesTheCanonicalChord) {
    struct Case {
        const char* typed;
        const char* chord;
    };
    // Modifiers come out in the fixed order CTRL, ALT, SHIFT, SUPER, MOD3, however they were
    // typed. Empty text stays empty and is no error. Five modifiers and a key, six parts, is the
    // longest chord.
    const Case cases[] = {
        {"", ""},
        {"alt + space", "ALT + SPACE"},
        {"super+alt+k", "ALT + SUPER + K"},
        {"  ctrl  +  f5 ", "CTRL + F5"},
        {"mod3+shift+super+alt+ctrl+0", "CTRL + ALT + SHIFT + SUPER + MOD3 + 0"},
        {"Ctrl + F11", "CTRL + F11"},
        {"ctrl + f1", "CTRL + F1"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize(c.typed), c.chord) << c.typed;
}

TEST(Normalize, RefusesWithTheSentenceForTheUser) {
    const char* no_key = "Use a letter, digit, Space, or F1–F11; F12 is reserved for recovery";
    struct Case {
        const char* typed;
        const char* error;
    };
    // Several rows break more than one rule and pin which is reported: seven parts fail on their
    // number before the repeated ctrl is noticed. An empty part still counts as a part, so "ALT +
    // " has a bad key and "CTRL + + E" an unknown modifier.
    const Case cases[] = {
        {"E", "Choose at least one modifier and a key"},
        {" ", "Choose at least one modifier and a key"},  // white space is not empty
        {"ctrl+alt+shift+super+mod3+ctrl+e", "Choose at least one modifier and a key"},  // 7 parts
        {"CTRL + ALT", no_key},
        {"ALT + F12", no_key},
        {"ALT + F0", no_key},
        {"ALT + F01", no_key},
        {"ALT + ENTER", no_key},
        {"ALT + é", no_key},
        {"ALT + ", no_key},
        {"CTRL + CTRL + E", "Duplicate modifier"},
        {"CTRL + HYPER + CTRL + E", "Duplicate modifier"},  // duplicates are found first
        {"HYPER + E", "Unknown modifier"},
        {"CTRL + + E", "Unknown modifier"},
    };
    for (const auto& c : cases) EXPECT_EQ(test::message_of([&] { normalize(c.typed); }), c.error) << c.typed;
}

// The key code is 0, so these binds can match only by key name.
Json bind(std::string key, int modmask, std::string description, std::string submap = "") {
    return Json{{"key", key}, {"keycode", 0}, {"modmask", modmask}, {"description", description}, {"submap", submap}};
}

TEST(ConflictFor, FindsTheFirstForeignGlobalBindOnTheChord) {
    Json binds = Json::array({
        bind("E", 64, "Files", "resize"),   // a submap's bind never collides
        bind("e", 64, "Kivo dictation"),    // the core file's own bind is skipped
        bind("e", 64, "Files"),
        bind("E", 64, "Second"),
    });
    EXPECT_EQ(conflict_for(binds, "SUPER + E"), (ShortcutConflict{"SUPER + E", "Files"}));
    // The modifiers must be equal, not merely included: CTRL + SUPER is 4 + 64 = 68, and the binds
    // have 64.
    EXPECT_EQ(conflict_for(binds, "CTRL + SUPER + E"), std::nullopt);
    EXPECT_EQ(conflict_for(binds, ""), std::nullopt);
    EXPECT_EQ(conflict_for(Json::object(), "SUPER + E"), std::nullopt);

    // Erasing index 2 twice removes "Files" and then "Second", which has moved into its place.
    // Only the submap's bind and Kivo's own remain.
    binds.erase(2);
    binds.erase(2);
    EXPECT_EQ(conflict_for(binds, "SUPER + E"), std::nullopt);
}

TEST(ConflictFor, MatchesKeyCodesModifierBitsAndIgnoredModifiers) {
    // The key name is left empty so that only the code can match; `extra` adds fields or
    // overwrites the defaults.
    auto by_code = [](int keycode, Json modmask, Json extra = Json::object()) {
        Json b{{"key", ""}, {"keycode", keycode}, {"modmask", modmask}, {"submap", ""}};
        b.update(extra);
        return Json::array({b});
    };
    struct Case {
        Json binds;
        const char* chord;
        bool conflict;
    };
    // The mask bits are SHIFT 1, CTRL 4, ALT 8, MOD3 32 and SUPER 64. Thus 65 is SHIFT + SUPER and
    // misses SUPER + E, unless ignore_mods makes the mask irrelevant. A mask that is negative or a
    // string never matches, while a submap that is not a string counts as the default one.
    const Case cases[] = {
        {by_code(26, 64), "SUPER + E", true},
        {by_code(10, 4 + 8 + 1 + 64 + 32), "CTRL + ALT + SHIFT + SUPER + MOD3 + 1", true},
        {by_code(19, 8), "ALT + 0", true},
        {by_code(38, 8), "ALT + A", true},
        {by_code(58, 8), "ALT + M", true},
        {by_code(65, 4), "CTRL + SPACE", true},
        {by_code(76, 4), "CTRL + F10", true},
        {by_code(95, 4), "CTRL + F11", true},
        {by_code(26, 65), "SUPER + E", false},
        {by_code(26, 0, {{"ignore_mods", true}}), "SUPER + E", true},
        {by_code(26, -1), "SUPER + E", false},
        {by_code(26, "64"), "SUPER + E", false},
        {by_code(27, 64), "SUPER + E", false},
        // No description counts as an empty one.
        {by_code(26, 64, {{"description", 5}}), "SUPER + E", true},
        {by_code(26, 64, {{"submap", 3}}), "SUPER + E", true},
    };
    for (const auto& c : cases) {
        auto found = conflict_for(c.binds, c.chord);
        EXPECT_EQ(found.has_value(), c.conflict) << c.binds.dump() << " " << c.chord;
        if (found) {
            EXPECT_EQ(found->description, "");
        }
    }
}

}  // namespace
}  // namespace kivo::shortcuts
