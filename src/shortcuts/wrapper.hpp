#pragma once
// The Hyprland bindings wrapper `hypr/kivo-bindings.lua` beside Kivo's config
// directory: a few Lua assignments that hand the chosen chords to the
// installed core bindings file, which the wrapper includes last. Read by line
// rules (never evaluated), written whole, and saved by a guarded procedure
// that reloads Hyprland and puts the previous file back when anything fails.
// Everything here blocks.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "shortcuts/chord.hpp"

namespace kivo::shortcuts {

struct Shortcuts {
    std::string dictation;  // canonical chord; empty = off
    std::string execution;
    std::string revision;  // SHA-256 of the wrapper's bytes
    // Caps Lock as Hyper. In a save request, unset keeps the current mode;
    // everything returned here has it set.
    std::optional<bool> caps_hyper;

    // {"dictation","execution","revision","caps_hyper"} in that order.
    OrderedJson to_json() const;
    friend bool operator==(const Shortcuts&, const Shortcuts&) = default;
};

// The chords in force before the Caps Lock mode was turned on, kept in the
// wrapper while it is on.
struct BeforeCaps {
    std::string dictation;
    std::string execution;
    friend bool operator==(const BeforeCaps&, const BeforeCaps&) = default;
};

struct Wrapper {
    Shortcuts shortcuts;
    std::optional<BeforeCaps> before_caps;
};

std::filesystem::path wrapper_path(const std::filesystem::path& config_dir);
std::filesystem::path backup_path(const std::filesystem::path& config_dir);
std::filesystem::path lock_path(const std::filesystem::path& config_dir);

// Throws kivo::Error with a sentence for the user: a wrapper someone changed
// by hand beyond these rules is left for them to edit.
Wrapper parse_wrapper(std::string_view bytes);
Shortcuts parse(std::string_view text);

// The wrapper's shortcuts. Takes no lock: a save replaces the file atomically.
// Throws "Kivo's Omarchy shortcuts are not installed" over the system error
// when the file cannot be read.
Shortcuts read(const std::filesystem::path& config_dir);

// The whole wrapper text for these chords and mode (the pair only when on).
std::string render_wrapper(const std::string& dictation, const std::string& execution, bool caps_hyper,
                           const std::optional<BeforeCaps>& before_caps);

struct SaveResult {
    Shortcuts shortcuts;
    std::vector<ShortcutConflict> conflicts;  // dictation's first
};

// Writes the requested chords (or switches the Caps Lock mode), reloads
// Hyprland and keeps the change only when Hyprland accepts it. `requested`
// carries the revision its editor read; a different current revision is
// refused. Throws kivo::Error with a sentence for the user.
SaveResult save(const std::filesystem::path& config_dir, const Shortcuts& requested);

}  // namespace kivo::shortcuts
