#pragma once
// Texts the shortcut code shares with the installed core bindings file.

#include <string_view>

namespace kivo::shortcuts {

// The wrapper's last line: it hands the chords to the core bindings file.
inline constexpr std::string_view kIncludeLine =
    R"(dofile((os.getenv("XDG_CONFIG_HOME") or (os.getenv("HOME") .. "/.config")) .. "/hypr/kivo-bindings-core.lua"))";

// The descriptions of the core file's own two binds; they never count as
// someone else's shortcut.
inline bool is_own_bind_description(std::string_view description) {
    return description == "Kivo dictation" || description == "Kivo voice actions";
}

}  // namespace kivo::shortcuts
