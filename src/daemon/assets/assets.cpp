/*
 * Looks up asset files by path in the table that `detail::table()` supplies, and separately hands
 * out one Markdown guide held here as a literal. The two do not meet in this code: `get` searches
 * only the table, and `hyper_guide` returns only the literal.
 */
#include "daemon/assets/assets.hpp"

#include "daemon/assets/table.hpp"

namespace kivo::daemon::assets {

namespace {

// The raw literal ends at the first closing parenthesis directly followed by a double quote, so
// the text must not contain that pair. Setting names, command flags and the one-second hold are
// plain text that nothing here checks against the program, so they must be kept in step by hand.
constexpr std::string_view kHyperGuide = R"(# Optional: Caps Lock shortcuts on Omarchy

New installations offer **Use Caps Lock + E / R**. Hold Caps Lock and press E for Dictation, or R for Voice actions. Tap the chord to start or stop; hold it for at least one second and release either key to stop. While the mapping is on, Caps Lock works as a held modifier, not as a toggle.

The mapping uses the native Linux Hyper modifier (Mod3), not Ctrl+Alt+Shift+Super. It needs no Kanata, keyd, administrator access or other remapper. Kivo changes only the keyboard options applied by its own Hyprland binding fragment: your keyboard languages, layouts, variants, models and unrelated options stay as they are.

The mapping replaces Caps Lock's own function in the whole desktop session (stock Omarchy uses it for Compose). Before enabling it, Kivo checks for running keyboard remappers, custom keyboard maps, incompatible keyboard options and existing Hyper desktop bindings. When a per-keyboard setting or a later configuration override prevents the mapping, Kivo rolls it back.

## Restore Caps Lock

Turn off **Settings → Shortcuts → Use Caps Lock for shortcuts**. Kivo removes the mapping and restores exactly the Kivo shortcuts saved before you enabled it (for a new native installation, Ctrl+Super+X and Ctrl+Super+R; a default that another desktop action already uses stays off). Your desktop's own configuration then gives Caps Lock its original function back. Uninstalling Kivo also removes an active mapping, while your saved choice stays in your own shortcut file for a later reinstall.

## Existing installations and keyboard remappers

Updates keep your existing shortcut and Caps Lock choices and never opt an existing installation into the mapping. Where Kanata or keyd already manages Caps Lock, keep that configuration and use Kivo's ordinary modifier controls; existing Ctrl+Alt+Shift+Super+E/R shortcuts keep working. Kivo neither edits remapper configuration nor starts or stops remapper services.

Advanced installs can choose the native option on a fresh desktop installation with `integration/install.sh BINARY --activate --caps-hyper`, which cannot be combined with explicit shortcut flags. Existing installations change it in Settings.

References:
https://wiki.hypr.land/Configuring/Basics/Binds/#remapping-caps-lock
https://xkbcommon.org/doc/current/custom-configuration.html
)";

}  // namespace

std::optional<File> get(std::string_view path) {
    // The first entry whose path equals the request wins. The request is not normalised, so a
    // caller must use the table's own spelling; an unknown path gives nullopt.
    for (const auto& entry : detail::table())
        if (entry.path == path) return entry.file;
    return std::nullopt;
}

// The view points into a literal with static storage, so it stays valid for the whole run.
std::string_view hyper_guide() { return kHyperGuide; }

}  // namespace kivo::daemon::assets
