#include "desktop/page_title.hpp"

namespace kivo::desktop {

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 8-4-4-4-12 hexadecimal digits.
bool is_hyphenated_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> title_id(std::string_view title, std::string_view prefix) {
    if (!title.starts_with(prefix)) return std::nullopt;
    std::string_view tail = title.substr(prefix.size());
    if (tail.size() < 36 || !is_hyphenated_uuid(tail.substr(0, 36))) return std::nullopt;
    // An ASCII UUID always ends on a character boundary.
    if (tail.size() > 36 && !tail.substr(36).starts_with(" - ")) return std::nullopt;
    return std::string(tail.substr(0, 36));
}

std::string composer_title_marker(std::string_view composer_id) {
    return std::string(kComposerTitlePrefix) + std::string(composer_id);
}

}  // namespace kivo::desktop
