/*
 * Tests an address by explicit ASCII ranges, so the locale plays no part: `0x` fails on length,
 * `0x1F` passes.
 */
#include "desktop/window_address.hpp"

namespace kivo::desktop {

bool valid_target_address(std::string_view address) {
    if (address.size() < 3 || address.substr(0, 2) != "0x") return false;
    for (char c : address.substr(2)) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

}  // namespace kivo::desktop
