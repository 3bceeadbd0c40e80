#pragma once
// Hyprland window addresses as clients report them ("0x55d1c2a0").

#include <string_view>

namespace kivo::desktop {

// "0x" followed by at least one hexadecimal digit and nothing else. Only such
// addresses are ever put into a Hyprland expression.
bool valid_target_address(std::string_view address);

}  // namespace kivo::desktop
