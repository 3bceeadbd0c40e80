#include "feedback/command.hpp"

#include "core/unicode.hpp"

namespace kivo::feedback {

namespace {

constexpr std::string_view kWord = "feedback";

bool is_opening(char32_t c) { return unicode::is_white_space(c) || c == U'"' || c == U'\'' || c == U'\u201C'; }

bool is_separator(char32_t c) {
    switch (c) {
        case U'!': case U'"': case U',': case U'.': case U':': case U';': case U'?': case U'\u201D':
            return true;
        default:
            return unicode::is_white_space(c);
    }
}

// `text` after its leading run of characters that `skip` accepts.
template <class Skip>
std::string_view skip_run(std::string_view text, Skip skip) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t next = pos;
        if (!skip(unicode::next_scalar(text, next))) break;
        pos = next;
    }
    return text.substr(pos);
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

}  // namespace

std::optional<std::string> command(std::string_view text, bool replay) {
    if (replay) return std::nullopt;
    auto rest = skip_run(text, is_opening);
    if (rest.size() < kWord.size()) return std::nullopt;
    for (std::size_t i = 0; i < kWord.size(); ++i)
        if (ascii_lower(rest[i]) != kWord[i]) return std::nullopt;
    rest.remove_prefix(kWord.size());
    // "feedbacks", "feedback2", "feedback_x" are words of their own.
    if (!rest.empty()) {
        std::size_t pos = 0;
        char32_t next = unicode::next_scalar(rest, pos);
        if (unicode::is_alphanumeric(next) || next == U'_') return std::nullopt;
    }
    return unicode::trim(skip_run(rest, is_separator));
}

}  // namespace kivo::feedback
