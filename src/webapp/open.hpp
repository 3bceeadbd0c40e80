#pragma once
// Opening a page of the local web interface as a floating web-app window.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "webapp/page.hpp"

namespace kivo::webapp {

// How long each step may take. The defaults are the product's; tests shorten them.
struct OpenTimings {
    std::chrono::milliseconds hyprctl_timeout{2000};
    std::chrono::milliseconds poll_interval{50};
    // Onboarding: how long to wait for the new setup window.
    std::chrono::milliseconds window_wait{10000};
    // How long to look for a new window to keep floating, and how long to keep
    // at it once found.
    std::chrono::milliseconds float_keep{5000};
    std::chrono::milliseconds float_settle{1000};
    // Onboarding: how long a failed launcher's error output may take to arrive.
    std::chrono::milliseconds stderr_grace{100};
};

// Shows http://127.0.0.1:<port><path> as a floating web-app window through
// `omarchy launch webapp`. Blocking. Any page but the setup page returns once
// launched (a background thread keeps the new window floating for a few
// seconds); the setup page focuses an existing setup window instead of opening
// a second one, and otherwise waits until the new window is there and focuses
// it. Throws kivo::Error with a user-facing sentence.
void open(std::uint16_t port, std::string_view path);
void open(std::uint16_t port, std::string_view path, const OpenTimings& timings);

// Focuses the window at `address` ("0x..."). Throws kivo::Error.
void focus_page(std::string_view address, const OpenTimings& timings = {});

// For a few seconds, makes the new window of `page` (one not in `known`)
// floating and puts it in place. Never fails.
void keep_new_page_floating(const PageWindow& page, const std::optional<PageGeometry>& geometry,
                            const std::set<std::string>& known, const OpenTimings& timings = {});

}  // namespace kivo::webapp
