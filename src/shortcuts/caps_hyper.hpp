#pragma once
// Caps Lock as the Hyper modifier (Mod3): the read-only check that nothing on
// the desktop already depends on Caps Lock, Mod3 or Hyper, the verification
// that Hyprland applied the mapping to every keyboard, and the blocking
// `hyprctl` runner the shortcut code uses. Every outside program runs under
// `timeout 5`; nothing here changes the desktop or logs.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::shortcuts {

// `timeout 5 hyprctl <args>` in the inherited environment; its standard
// output. Throws "Could not contact Hyprland" over the system error when it
// cannot be started, "Hyprland command failed; check your desktop
// configuration" for any unsuccessful end.
std::string hypr(const std::vector<std::string>& args);

// Throws kivo::Error with the sentence that names the conflict.
void check_caps_hyper();

// Succeeds once every real keyboard lists caps:hyper and hyper:mod3 without
// compose:caps; polls up to 10 times 50 ms apart. Throws kivo::Error.
void verify_caps_hyper();

// The verdict on one global XKB option: the sentence when it conflicts.
std::optional<std::string> kb_option_conflict(std::string_view option);

// The Python program that looks for ordinary keys on Mod3 in each keyboard's
// layouts through libxkbcommon; reads the keyboards as JSON on standard input.
extern const std::string_view kLayoutProbe;

}  // namespace kivo::shortcuts
