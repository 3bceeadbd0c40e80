#pragma once
// The launch_app tool: bring an installed application to the front by
// focusing its most recently focused window, or start it with `gio launch`
// when it has none. Windows are told apart by their class alone (never by
// title), as the application's catalog entry describes it.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "execution/process.hpp"
#include "runtime/runtime.hpp"

namespace kivo::execution {

inline constexpr auto kClientQueryTimeout = std::chrono::seconds(5);
inline constexpr auto kFocusTimeout = std::chrono::seconds(5);
inline constexpr auto kLaunchTimeout = std::chrono::seconds(15);

// Whether a window class names the application: the class, or the class
// without a trailing ".desktop", equals the desktop id, the id without
// ".desktop", or the name, ASCII letters compared without regard to case.
bool class_matches_identifier(std::string_view window_class, std::string_view desktop_id, std::string_view name);

// The address of the window to focus among `clients` (the array `hyprctl
// clients -j` prints) for a launch call's `window_match` ({"desktop_id",
// "name", "startup_wm_class", "webapp"}): of the clients whose class or
// initial class names the application (its startup window class when it has
// one; else for a web app, a browser's window of that site; else
// class_matches_identifier), the one focused most recently (lowest
// "focusHistoryID"), ties to the smaller address. Only clients whose address
// is "0x" and hexadecimal digits count. Nothing for a malformed window match.
std::optional<std::string> select_matching_client(const Json& clients, const Json& window_match);

// `hyprctl clients -j` (5 s); the chosen window focused with
// `hyprctl dispatch hl.dsp.focus({ window = "address:<address>" })` (5 s), its
// record with "action": "focused"; or, without one, `gio launch
// <desktop_file>` (15 s), its record with "action": "launched" whatever it
// says. Cancelled between steps: {"ok": false, "status": "cancelled"};
// cancelled within a run: that run's record as it is. Throws kivo::Error:
// "Hyprland client query failed" (the query did not complete with status 0
// within its limits), "Hyprland client query returned invalid JSON",
// "Hyprland client query returned a non-array", "Hyprland focus dispatch
// failed" (a failed run, or a reply other than nothing or "ok"), and the
// runner's.
runtime::Awaitable<Json> launch_or_focus_app(std::string gio, std::string desktop_file, std::string hyprctl,
                                             Json window_match, CancelFlag cancel);

}  // namespace kivo::execution
