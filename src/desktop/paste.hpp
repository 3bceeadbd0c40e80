#pragma once
// Pasting text the way a user would: the text goes on the clipboard with
// wl-copy, then Hyprland sends the target window a synthetic paste shortcut
// (and Return to submit). A private paste marks the clipboard content for
// clipboard managers and puts the previous content back shortly after. Every
// step honours the daemon's cancel flag, which is only read here.

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace kivo::desktop {

struct Shortcut {
    std::string mods;
    std::string key;
    bool operator==(const Shortcut&) const = default;
};

// The paste shortcut setting, spaces removed and upper-cased: "CTRL,V",
// "CONTROL,V" or "SHIFT,INSERT"; anything else fails with "unsupported paste
// shortcut".
Shortcut parse_shortcut(std::string_view text);

// Dispatches the shortcut to the window after checking the allow-list again
// ("invalid synthetic shortcut").
runtime::Awaitable<void> send_shortcut(std::string address, std::string mods, std::string key);

// Pastes into the window that has focus now ("could not identify focused
// window", "paste target is invalid"), then as paste_into. With `ready`, the
// paste reads the window and the submap at once but changes nothing on the
// desktop until that event is set: the caller's own work before the paste
// (saving that it was attempted) overlaps the reads. `focused` is the active
// window as active_target answered it just before, when the caller asked
// (the message composer's check): the paste takes its address from it and
// reads only the submap.
runtime::Awaitable<void> paste(std::string text, std::string shortcut, bool submit, bool private_paste,
                               const std::atomic<bool>& cancel, std::optional<runtime::Event> ready = std::nullopt,
                               std::optional<Json> focused = std::nullopt);

// Pastes into the given window. While the recording submap is active the paste
// runs in the suppress submap and resets it afterwards, whatever happened. A
// private paste whose clipboard write succeeded schedules the clipboard
// restore, also when a later step failed or was cancelled; after any other
// such paste the clipboard is kept (keep_clipboard).
runtime::Awaitable<void> paste_into(std::string address, std::string text, std::string shortcut, bool submit,
                                    bool private_paste, const std::atomic<bool>& cancel);

}  // namespace kivo::desktop
