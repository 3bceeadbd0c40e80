#pragma once
// Which page window a local address belongs to, where it goes on screen, and
// the Hyprland texts that place it. No I/O here: open.cpp runs the programs.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kivo::webapp {

// A page of the local web interface as its window is recognised: the slug in
// the web-app window class ("...-127.0.0.1__history-...") and the page title
// ("Kivo · History").
struct PageWindow {
    std::string slug;   // may be empty ("/" and unknown paths)
    std::string title;

    bool is_onboarding() const { return slug == "onboarding"; }
    // Whether one client of `hyprctl clients -j` shows this page.
    bool matches(const Json& client) const;
};

// Looks the page up by `path` cut at the first "?" or "#"; exact and
// case-sensitive; anything unknown is the settings page with an empty slug.
PageWindow page_for_path(std::string_view path);

// Position and size of a page window: offsets relative to its monitor, plus
// the monitor's own origin.
struct PageGeometry {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t x_offset = 0;
    std::int64_t y_offset = 0;
    std::int64_t monitor_x = 0;
    std::int64_t monitor_y = 0;
    bool operator==(const PageGeometry&) const = default;
};

// The window border from `hyprctl getoption general:border_size -j` output:
// its "int" when a non-negative integer, 0 when negative, 2 otherwise (also
// when the option could not be read at all: pass nullopt).
std::int64_t border_from_option(const std::optional<std::string>& output);

// The geometry on the focused monitor of `hyprctl monitors -j`, or nullopt
// when the data does not allow one (the window is then centred instead).
std::optional<PageGeometry> page_geometry(const Json& monitors, std::int64_t border);

// Addresses of every client in `clients` showing `page` (taken before a launch).
std::set<std::string> page_windows(const Json& clients, const PageWindow& page);

// The first client, in list order, that shows `page`, has a string address
// and is not among `known`: the window a launch just opened.
std::optional<Json> new_page(const Json& clients, const PageWindow& page, const std::set<std::string>& known);

// Hyprland texts: the per-page floating rule (for `hyprctl eval`) and the
// dispatch expressions (for `hyprctl dispatch`). Addresses must be valid.
std::string window_rule(const PageWindow& page, const std::optional<PageGeometry>& geometry);
std::string focus_expression(std::string_view address);
std::string float_expression(std::string_view address);
std::string resize_expression(const PageGeometry& geometry, std::string_view address);
std::string move_expression(const PageGeometry& geometry, std::string_view address);
std::string center_expression(std::string_view address);

}  // namespace kivo::webapp
