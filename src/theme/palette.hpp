#pragma once
// The interface palette derived from the desktop theme: the resolver's named
// colours turned into a light or dark set of 17 colours that stay legible on
// their backgrounds, with a revision digest clients compare to see a change.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kivo::theme {

using Rgb = std::array<std::uint8_t, 3>;

// The three channels of "#rrggbb" (either case); nullopt for anything else.
std::optional<Rgb> rgb(std::string_view text);

// Each channel a × (1 − t) + b × t, rounded half away from zero, as lower-case
// "#rrggbb". Both colours must be valid.
std::string mix(std::string_view a, std::string_view b, double t);

// `colour`, moved towards white or black in 5 % steps until its contrast with
// `background` reaches 4.5; the plain target when no step does.
std::string readable(std::string_view colour, std::string_view background);

struct Palette {
    std::string revision;  // SHA-256 of the compact ["<mode>",{colours}]
    std::string mode;      // "light" or "dark"
    std::map<std::string, std::string> colors;

    // The output of `omarchy-theme-color --all`: "name<TAB>value" lines.
    // Throws kivo::Error ("missing theme color <name>", "invalid theme color
    // <name>", "invalid theme mode").
    static Palette parse(std::string_view output);

    // The /theme.css stylesheet: one line of custom properties.
    std::string css() const;

    // {"colors":{...},"mode":...,"revision":...}
    Json to_json() const;

    friend bool operator==(const Palette&, const Palette&) = default;
};

}  // namespace kivo::theme
