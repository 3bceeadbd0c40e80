#include <string_view>
#include <unordered_set>

#include "collected_context/vocabulary.hpp"
#include "core/unicode.hpp"

namespace kivo::collected_context {

namespace {

constexpr std::u32string_view kTokenSymbols = U"#+-./@_";
constexpr std::u32string_view kIdentifierMarks = U"#+./@_";
// Token symbols that never stand at either end of a token.
constexpr std::u32string_view kInnerOnly = U"-./@_";

bool one_of(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

bool is_word_character(char32_t c) { return c == U'_' || unicode::is_alphanumeric(c); }

// The scalar that ends at byte `end`, or nothing at the start of the text. A
// broken sequence reads as U+FFFD, which is no word character.
std::optional<char32_t> scalar_before(std::string_view text, std::size_t end) {
    if (end == 0) return std::nullopt;
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    char32_t c = unicode::next_scalar(text, pos);
    return pos == end ? c : U'\uFFFD';
}

std::optional<char32_t> scalar_at(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return std::nullopt;
    return unicode::next_scalar(text, pos);
}

// Finishes the token collected so far: trims, checks and, when it fits the
// byte budget, appends it. False once a token did not fit: the scan ends.
bool finish(std::u32string& current, Tokens& out, std::size_t& budget_used) {
    std::size_t begin = 0;
    std::size_t end = current.size();
    while (begin < end && one_of(current[begin], kInnerOnly)) ++begin;
    while (end > begin && one_of(current[end - 1], kInnerOnly)) --end;
    std::u32string_view token = std::u32string_view(current).substr(begin, end - begin);
    std::size_t letters = 0;
    std::size_t symbols = 0;
    for (char32_t c : token) {
        if (unicode::is_alphabetic(c)) ++letters;
        if (one_of(c, kTokenSymbols)) ++symbols;
    }
    bool keep = !token.empty() && (letters >= 2 || (letters == 1 && symbols >= 1)) && token.size() <= kMaxTokenChars;
    bool go_on = true;
    if (keep) {
        std::string bytes = unicode::encode(token);
        if (budget_used + bytes.size() + 1 <= kTokenBudgetBytes) {
            budget_used += bytes.size() + 1;
            out.list.push_back(std::move(bytes));
        } else {
            // Tokens lost to the budget are reported, and the scan stops
            // rather than pick shorter ones from further on.
            out.truncated = true;
            go_on = false;
        }
    }
    current.clear();
    return go_on;
}

}  // namespace

Tokens dictionary_tokens(std::string_view text) {
    Tokens out;
    std::size_t budget_used = 0;
    std::u32string current;
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t c = unicode::next_scalar(text, pos);
        if (unicode::is_alphanumeric(c) || one_of(c, kTokenSymbols)) {
            current += c;
        } else if (!current.empty() && !finish(current, out, budget_used)) {
            return out;
        }
    }
    if (!current.empty()) finish(current, out, budget_used);
    return out;
}

bool looks_like_identifier(std::string_view token) {
    std::u32string chars = unicode::decode(token);
    bool dashed = false;
    bool inner_upper = false;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        if (one_of(chars[i], kIdentifierMarks)) return true;
        if (chars[i] == U'-') dashed = true;
        if (i > 0 && unicode::is_uppercase(chars[i])) inner_upper = true;
    }
    return dashed && inner_upper;
}

Json dictionary_filter(const Tokens& tokens, const std::optional<std::string>& hunspell_output) {
    Json filter{{"candidate_terms", Json::array()},
                {"dictionaries", Json::array({"en_US", "de_DE"})},
                {"input_tokens", tokens.list.size()},
                {"status", "ok"},
                {"truncated", tokens.truncated}};
    if (tokens.list.empty()) return filter;
    if (!hunspell_output) {
        filter["status"] = "unavailable";
        filter["reason"] = "English/German dictionaries unavailable";
        return filter;
    }

    std::unordered_set<std::string> unknown;
    const std::string output = unicode::encode(unicode::decode(*hunspell_output));
    for (std::size_t start = 0; start < output.size();) {
        auto end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string word = unicode::to_lower(unicode::trim(std::string_view(output).substr(start, end - start)));
        if (!word.empty()) unknown.insert(std::move(word));
        start = end + 1;
    }

    std::unordered_set<std::string> taken;
    Json& candidates = filter["candidate_terms"];
    bool limited = false;
    for (const auto& token : tokens.list) {
        std::string key = unicode::to_lower(token);
        if (!unknown.count(key) && !looks_like_identifier(token)) continue;
        if (taken.count(key)) continue;
        if (candidates.size() == kMaxCandidates) {
            limited = true;
            break;
        }
        candidates.push_back(token);
        taken.insert(std::move(key));
    }
    filter["truncated"] = tokens.truncated || limited;
    return filter;
}

std::string remove_rejected_terms(std::string_view text, const std::vector<std::string>& rejected_terms) {
    std::string out(text);
    for (const auto& term : rejected_terms) {
        if (unicode::is_blank(term)) continue;
        const std::u32string chars = unicode::decode(term);
        const bool starts_with_word = is_word_character(chars.front());
        const bool ends_with_word = is_word_character(chars.back());
        const std::string spaces(chars.size(), ' ');
        std::size_t pos = 0;
        while (pos < out.size()) {
            auto found = out.find(term, pos);
            if (found == std::string::npos) break;
            auto before = scalar_before(out, found);
            auto after = scalar_at(out, found + term.size());
            bool embedded = (starts_with_word && before && is_word_character(*before)) ||
                            (ends_with_word && after && is_word_character(*after));
            if (embedded) {
                pos = found + term.size();
                continue;
            }
            out.replace(found, term.size(), spaces);
            pos = found + spaces.size();
        }
    }
    return out;
}

}  // namespace kivo::collected_context
