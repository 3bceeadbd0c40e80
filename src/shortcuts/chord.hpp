#pragma once
// Shortcut chords in their one canonical text form ("CTRL + SUPER + E"), and
// the Hyprland binds they would collide with.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"

namespace kivo::shortcuts {

// Canonical form of a chord as typed: modifiers once each in the order CTRL,
// ALT, SHIFT, SUPER, MOD3, then the key, joined by " + "; the empty text (the
// shortcut is off) stays empty. Throws kivo::Error with the sentence shown to
// the user.
std::string normalize(std::string_view chord);

// Refuses one chord for both shortcuts (two "off" chords are fine). Throws
// kivo::Error with the sentence shown to the user.
void check_different(std::string_view dictation, std::string_view execution);

// The two chords in canonical form, refused as a save would refuse them:
// what a change can be told before it waits for anything.
std::pair<std::string, std::string> checked_chords(std::string_view dictation, std::string_view execution);

// An existing Hyprland bind on the same chord.
struct ShortcutConflict {
    std::string chord;
    std::string description;  // empty when the bind has none

    OrderedJson to_json() const;
    friend bool operator==(const ShortcutConflict&, const ShortcutConflict&) = default;
};

// The first global bind of `binds` (the output of `hyprctl -j binds`) on the
// canonical `chord`, other than the core file's own two binds.
std::optional<ShortcutConflict> conflict_for(const Json& binds, std::string_view chord);

}  // namespace kivo::shortcuts
