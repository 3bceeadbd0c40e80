#pragma once
// Hyprland operations built on the hyprctl runner: the program's own submaps,
// the active window, and finding, focusing and closing windows by a marker in
// their title. Only valid window addresses ever go into an expression.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "runtime/runtime.hpp"

namespace kivo::desktop {

// The program's own submaps; a reset leaves only these.
inline constexpr std::string_view kOwnSubmaps[] = {"kivo_recording", "kivo_execution", "kivo_error",
                                                    "kivo_suppress"};

// "reset" and "default" give "reset"; the four own names are returned as
// given; anything else fails with "invalid desktop submap".
std::string validated_submap(std::string_view name);

// The dispatch expressions, with the argument placed as given.
std::string submap_expression(std::string_view name);
std::string focus_expression(std::string_view address);
std::string close_expression(std::string_view address);
std::string shortcut_expression(std::string_view address, std::string_view mods, std::string_view key);

// `hyprctl submap`, decoded leniently and trimmed.
runtime::Awaitable<std::string> current_submap();

// Switches to one of the own submaps, or for "reset"/"default" returns to the
// default submap only while one of the own four is active (a submap of the
// user's is left alone). Never logs, never retries.
runtime::Awaitable<void> submap(std::string name);

// `activewindow -j` as JSON; "Hyprland returned invalid active-window data"
// when it does not parse.
runtime::Awaitable<Json> active_window();
// The active window reduced to {"address", "class", "title"} (null when missing).
runtime::Awaitable<Json> active_target();

// The address of the first client whose string title contains `marker` and
// whose address is valid; nullopt for an empty marker (nothing is run), for a
// list that is not an array, or when no client matches. "Hyprland returned
// invalid client data" when the list does not parse.
runtime::Awaitable<std::optional<std::string>> window_address_with_title(std::string marker);
std::optional<std::string> first_window_with_title(const Json& clients, std::string_view marker);

// Whether a client's title carries `marker`, or the client is a composer page
// whose own title is not set yet. Stricter than the lookup: a list that is not
// an array, or any client without a string title, fails with "Hyprland
// returned invalid client data"; an empty marker fails with "window title
// marker is empty" before the output is read.
bool has_title_in_clients(std::string_view clients_output, std::string_view marker);
runtime::Awaitable<bool> has_window_with_title(std::string marker);

// Errors: "focus target is invalid" for an invalid address; "window with the
// requested title is not open" when no window carries the marker.
runtime::Awaitable<void> focus_window(std::string address);
runtime::Awaitable<void> focus_window_with_title(std::string marker);
// Closes the first window carrying `marker`; success when there is none.
runtime::Awaitable<void> close_window_with_title(std::string marker);

// The setup window ("Kivo · Welcome", an onboarding page window) in a parsed
// client list. Errors: "Invalid window list", "The setup window was not found.
// Close this window manually."
std::string onboarding_window_address(const Json& clients);
// Finds the setup window in `hyprctl clients -j` of the first instance that
// answers and closes it by its address. Throws kivo::Error with the step's
// message (the lookup's, the JSON reader's, the dispatch's).
runtime::Awaitable<void> close_onboarding_window();

}  // namespace kivo::desktop
