#include "voice/commands.hpp"

#include <vector>

#include "core/unicode.hpp"

namespace kivo::voice {

namespace {

bool is_ascii_punctuation(char32_t c) {
    return (c >= U'!' && c <= U'/') || (c >= U':' && c <= U'@') || (c >= U'[' && c <= U'`') ||
           (c >= U'{' && c <= U'~');
}

bool is_typographic_quote_or_ellipsis(char32_t c) {
    return c == U'\u2018' || c == U'\u2019' || c == U'\u201C' || c == U'\u201D' || c == U'\u201E' ||
           c == U'\u2026';
}

bool is_dash(char32_t c) { return c == U'\u2013' || c == U'\u2014'; }

// What may be trimmed from the ends of a command phrase: dashes are kept, as a
// trailing dash marks speech that broke off rather than ended.
bool is_edge_punctuation(char32_t c) { return is_ascii_punctuation(c) || is_typographic_quote_or_ellipsis(c); }

// What may stand between "flag" and its comment. A hyphen-minus is not one: it
// more likely starts the comment ("flag - wrong").
bool is_separator_punctuation(char32_t c) {
    switch (c) {
        case U'!': case U'"': case U'\'': case U',': case U'.': case U':': case U';': case U'?':
            return true;
        default:
            return is_dash(c) || is_typographic_quote_or_ellipsis(c);
    }
}

// The scalars of a text with the byte offset where each starts, so that a
// slice keeps the text's own bytes.
struct Scalars {
    std::string_view text;
    std::vector<char32_t> chars;
    std::vector<std::size_t> starts;  // one more than `chars`: the end

    explicit Scalars(std::string_view t) : text(t) {
        for (std::size_t pos = 0; pos < t.size();) {
            starts.push_back(pos);
            chars.push_back(unicode::next_scalar(t, pos));
        }
        starts.push_back(t.size());
    }
    std::string_view slice(std::size_t from, std::size_t to) const {
        return text.substr(starts[from], starts[to] - starts[from]);
    }
};

template <typename Pred>
std::size_t skip_leading(const Scalars& s, std::size_t from, std::size_t to, Pred pred) {
    while (from < to && pred(s.chars[from])) ++from;
    return from;
}

template <typename Pred>
std::size_t skip_trailing(const Scalars& s, std::size_t from, std::size_t to, Pred pred) {
    while (to > from && pred(s.chars[to - 1])) --to;
    return to;
}

bool is_white_space(char32_t c) { return unicode::is_white_space(c); }

}  // namespace

bool is_command_punctuation(char32_t c) {
    return is_ascii_punctuation(c) || is_dash(c) || is_typographic_quote_or_ellipsis(c);
}

bool matches_command(std::string_view text, std::string_view phrase) {
    if (phrase.empty()) return false;
    Scalars s(unicode::trim_view(text));
    std::size_t from = skip_leading(s, 0, s.chars.size(), is_edge_punctuation);
    std::size_t to = skip_trailing(s, from, s.chars.size(), is_edge_punctuation);
    return unicode::to_lower(s.slice(from, to)) == unicode::to_lower(phrase);
}

std::optional<FlagPhrase> flag_comment(std::string_view text) {
    Scalars s(unicode::trim_view(text));
    const std::size_t end = s.chars.size();
    std::size_t at = skip_leading(s, 0, end, is_command_punctuation);
    if (at == end || end - at < 4) return std::nullopt;
    // The four letters must be ASCII: "flä g" is four characters but not "flag".
    std::string_view word = s.slice(at, at + 4);
    if (word.size() != 4) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i)
        if ((word[i] | 0x20) != "flag"[i]) return std::nullopt;
    at += 4;
    if (at < end && (unicode::is_alphanumeric(s.chars[at]) || s.chars[at] == U'_')) return std::nullopt;

    std::size_t rest = skip_leading(s, at, end, is_white_space);
    std::size_t core_from = skip_leading(s, rest, end, is_command_punctuation);
    std::size_t core_to = skip_trailing(s, core_from, end, is_command_punctuation);
    if (unicode::is_blank(s.slice(core_from, core_to))) return FlagPhrase{};

    std::size_t comment = skip_leading(s, rest, end, is_separator_punctuation);
    comment = skip_leading(s, comment, end, is_white_space);
    if (comment == end) return FlagPhrase{};
    return FlagPhrase{std::string(s.slice(comment, end))};
}

Intent intent(std::string_view text, bool replay, const std::optional<std::string>& review_target,
              std::string_view trigger_phrase) {
    if (replay) return {};
    if (review_target) return {Intent::Kind::Captured, review_target};
    if (matches_command(text, trigger_phrase)) return {Intent::Kind::ReviewTrigger, std::nullopt};
    return {};
}

}  // namespace kivo::voice
