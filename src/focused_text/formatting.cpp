/*
 * Fits a dictated text to its target field in two passes, both driven by a Snapshot.
 * format_dictation edits the text itself, judging by the line before the caret, its neighbours and
 * what follows; format_insertion then takes that result and looks only at the characters touching
 * the selection, dropping doubled punctuation and adding spaces. formatting_diagnostics runs both
 * passes in that order and reports their effects. The tests decode UTF-8 to code points, since
 * letters, quotes and dashes may span several bytes. An unusable snapshot switches off everything
 * but the em dash step.
 */
#include "focused_text/formatting.hpp"

#include <algorithm>
#include <array>

#include "core/unicode.hpp"
#include "focused_text/lines.hpp"

namespace kivo::focused_text {

namespace {

using Chars = std::u32string;
using CharsView = std::u32string_view;

// Entries must be lower case and carry no period, because is_common_abbreviation lower-cases the
// word before the lookup. The array size must match the count: unused slots would be empty strings
// and match an empty word.
constexpr std::array<std::string_view, 28> kAbbreviations = {
    "dr",  "mr",  "ms",  "mrs", "ca",  "nr",  "no",  "vs",   "etc", "prof", "resp", "incl", "bzw", "vgl",
    "bsp", "str", "jan", "feb", "mär", "apr", "jun", "jul", "aug", "sep",  "sept", "okt",  "nov", "dez"};
// Lower case as well: clearly_expects_lowercase lower-cases the last word of the line before
// comparing.
constexpr std::array<std::string_view, 7> kModals = {"can", "will", "must", "could", "would", "might", "should"};

bool contains(CharsView text, char32_t c) { return text.find(c) != CharsView::npos; }

// Returns a view into the caller's characters, so the decoded string must stay in a named variable
// while the result is used.
CharsView trim_end(CharsView text) {
    while (!text.empty() && unicode::is_white_space(text.back())) text.remove_suffix(1);
    return text;
}

CharsView trim_start(CharsView text) {
    while (!text.empty() && unicode::is_white_space(text.front())) text.remove_prefix(1);
    return text;
}

// The piece after the last white space.
CharsView last_word(CharsView text) {
    // The reverse search gives the index just past the last white space: in "see Dr" the space is
    // at 3, the difference is 4 and the result is "Dr". Without white space the difference is 0
    // and the whole text comes back; trailing white space gives an empty word, so callers trim
    // first.
    auto it = std::find_if(text.rbegin(), text.rend(), [](char32_t c) { return unicode::is_white_space(c); });
    return text.substr(static_cast<std::size_t>(text.rend() - it));
}

// True for an empty word, as std::all_of is on an empty range.
bool all_numeric(CharsView word) {
    return std::all_of(word.begin(), word.end(), [](char32_t c) { return unicode::is_numeric(c); });
}

// The limit of three lets a longer word in capitals end a sentence: the period of "USA." belongs
// to the word, that of "NASA." does not. The empty test is needed because std::all_of accepts an
// empty range.
bool initialism(CharsView word) {
    return !word.empty() && word.size() <= 3 && std::all_of(word.begin(), word.end(), is_uppercase_letter);
}

bool abbreviation(CharsView word) { return is_common_abbreviation(unicode::encode(word)); }

// A word before a final period that makes the period part of the word rather
// than the end of a sentence: "e.g", "Dr", "USA", and nothing at all.
bool period_belongs_to_word(CharsView word) {
    // Callers have already cut the final period, so a period found here is an inner one. That
    // covers "e.g" and also "Wait..", which is what remains of "Wait...".
    return word.empty() || contains(word, U'.') || initialism(word) || abbreviation(word);
}

// The straight quotes do not show whether they open or close, so needs_boundary_space adds no
// space next to any of these.
bool is_quote(char32_t c) {
    switch (c) {
        case U'"': case U'\'': case U'«': case U'»': case U'‘': case U'’': case U'“': case U'”': return true;
        default: return false;
    }
}

bool is_opening_bracket(char32_t c) { return c == U'(' || c == U'[' || c == U'{'; }

// Characters that take no space before them. ends_clause holds the same set without the percent
// and per mille signs.
bool is_closing_punctuation(char32_t c) {
    switch (c) {
        case U'!': case U'%': case U')': case U',': case U'.': case U':': case U';': case U'?': case U']':
        case U'}': case U'…': case U'‰': return true;
        default: return false;
    }
}

bool ends_clause(char32_t c) {
    switch (c) {
        case U'!': case U')': case U',': case U'.': case U':': case U';': case U'?': case U']': case U'}':
        case U'…': return true;
        default: return false;
    }
}

// Skips quotes, digits and brackets, so the case rules reach the h in "\"hello" at index 1.
std::optional<std::size_t> first_letter(CharsView text) {
    auto it = std::find_if(text.begin(), text.end(), is_letter);
    if (it == text.end()) return std::nullopt;
    return static_cast<std::size_t>(it - text.begin());
}

// The replacement is a string because a case mapping can yield more than one character. `at` must
// be a valid index; substr(at + 1) throws when it lies beyond the end.
std::string replace_char(CharsView text, std::size_t at, std::string_view replacement) {
    return unicode::encode(text.substr(0, at)) + std::string(replacement) + unicode::encode(text.substr(at + 1));
}

std::string capitalised(std::string_view text) {
    auto chars = unicode::decode(text);
    auto i = first_letter(chars);
    if (!i || is_uppercase_letter(chars[*i])) return std::string(text);
    return replace_char(chars, *i, unicode::to_upper(unicode::encode(chars[*i])));
}

// Lower-cases a capital that only starts a sentence: "Hello" but not "I",
// "NASA" or "OpenGL".
std::string decapitalised(std::string_view text) {
    auto chars = unicode::decode(text);
    auto i = first_letter(chars);
    if (!i || !is_uppercase_letter(chars[*i])) return std::string(text);
    std::size_t end = *i + 1;
    while (end < chars.size() && is_letter(chars[end])) {
        // A second capital in the word marks it as a name or acronym, and the text is returned
        // untouched.
        if (is_uppercase_letter(chars[end])) return std::string(text);
        ++end;
    }
    if (end - *i < 2) return std::string(text);
    return replace_char(chars, *i, unicode::to_lower(unicode::encode(chars[*i])));
}

std::optional<char32_t> last_char(std::string_view text) {
    auto chars = unicode::decode(text);
    if (chars.empty()) return std::nullopt;
    return chars.back();
}

std::optional<char32_t> first_char(std::string_view text) {
    // Four bytes hold any first UTF-8 character, which spares decoding a long tail. The cut may
    // split a later character, so only the front is used.
    auto chars = unicode::decode(text.substr(0, 4));
    if (chars.empty()) return std::nullopt;
    return chars.front();
}

std::string without_last_char(std::string_view text) {
    auto chars = unicode::decode(text);
    return unicode::encode(CharsView(chars).substr(0, chars.size() - 1));
}

}  // namespace

bool is_letter(char32_t c) {
    // ASCII is settled without a property lookup, and U+00AA is the first alphabetic character
    // beyond it. The two functions below use their own first code point in the same way.
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= 0xAA && unicode::is_alphabetic(c));
}

bool is_uppercase_letter(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= 0xC0 && unicode::is_uppercase(c)); }

bool is_lowercase_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= 0xAA && unicode::is_lowercase(c)); }

bool is_word_like(char32_t c) { return is_letter(c) || unicode::is_numeric(c) || c == U'_'; }

// Kana, ideographs, Hangul syllables and halfwidth Katakana. needs_boundary_space adds no space
// next to them.
bool is_cjk(char32_t c) {
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF66 && c <= 0xFF9F);
}

bool is_common_abbreviation(std::string_view word) {
    auto lower = unicode::to_lower(word);
    return std::find(kAbbreviations.begin(), kAbbreviations.end(), lower) != kAbbreviations.end();
}

bool looks_like_initialism(std::string_view word) { return initialism(unicode::decode(word)); }

std::string strip_terminal_em_dash(std::string_view text) {
    auto chars = unicode::decode(text);
    auto trimmed = trim_end(chars);
    // A single dash is removed per call: "a — —" becomes "a —". A text that is only a dash becomes
    // empty, and format_dictation returns it at once.
    if (trimmed.empty() || trimmed.back() != U'—') return std::string(text);
    trimmed.remove_suffix(1);
    return unicode::encode(trim_end(trimmed));
}

// Says yes only when the end is beyond doubt: "Done." and "Really?" pass, while "at 5.", "see Dr."
// and "Done.)" do not. Trailing white space is ignored.
bool has_definite_sentence_boundary(std::string_view text) {
    auto chars = unicode::decode(text);
    auto t = trim_end(chars);
    if (t.empty()) return false;
    char32_t last = t.back();
    if (last == U'!' || last == U'?' || last == U'…') return true;
    if (last != U'.') return false;
    // The text ends in a period here, so the last word has at least one character and
    // remove_suffix(1) is valid.
    auto word = last_word(t);
    word.remove_suffix(1);
    return !period_belongs_to_word(word) && !all_numeric(word);
}

bool continues_sentence(const Snapshot& snapshot) {
    auto line = markdown_list_line(snapshot, current_line_prefix(snapshot));
    auto chars = unicode::decode(line);
    auto t = trim_end(chars);
    if (std::none_of(t.begin(), t.end(), is_letter)) return false;
    if (has_definite_sentence_boundary(unicode::encode(t))) return false;
    if (empty_list_prefix(line)) return false;
    auto rest = trim_start(chars);
    if (!rest.empty()) {
        // A line led by a bullet or dash does not count as a running sentence even when it holds
        // text, so what follows "- we should" keeps its capital. A numbered line such as "1. we
        // should" can still count.
        switch (rest.front()) {
            case U'*': case U'+': case U'-': case U'–': case U'—': case U'•': return false;
            default: break;
        }
    }
    return true;
}

bool clearly_expects_lowercase(std::string_view line) {
    auto chars = unicode::decode(line);
    std::size_t words = 0;
    bool in_word = false;
    for (char32_t c : chars) {
        bool space = unicode::is_white_space(c);
        // A word is counted where a run of non-space characters starts. Two are required, so a
        // lone "Will" on the line does not trigger lower case.
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    if (words < 2) return false;
    auto t = trim_end(chars);
    auto it = std::find_if(t.rbegin(), t.rend(), [](char32_t c) { return !is_letter(c); });
    auto piece = unicode::to_lower(unicode::encode(t.substr(static_cast<std::size_t>(t.rend() - it))));
    return std::find(kModals.begin(), kModals.end(), piece) != kModals.end();
}

bool continues_on_right(const Snapshot& snapshot) {
    for (char32_t c : unicode::decode(chars_after(snapshot.text, snapshot.end()))) {
        // Only spaces and tabs are skipped. A line feed reaches the return below and gives false,
        // which keeps the look-ahead on the current line.
        if (c == U' ' || c == U'\t') continue;
        return is_lowercase_letter(c) || c == U',' || c == U':' || c == U';';
    }
    return false;
}

bool removable_terminal_period(std::string_view text) {
    auto chars = unicode::decode(text);
    if (contains(chars, U'\n') || chars.empty() || chars.back() != U'.') return false;
    CharsView body = CharsView(chars).substr(0, chars.size() - 1);
    // The period must be the only terminator in the text. "Go. Stop." keeps its last period, and
    // so does "It costs 3.5 euros.", because the body still contains one.
    if (body.find_first_of(U".!?") != CharsView::npos) return false;
    auto word = last_word(trim_end(body));
    return !word.empty() && !all_numeric(word) && !period_belongs_to_word(word);
}

// The order of the tests matters. CJK characters are letters too, so they must be handled before
// the word test at the end, and closing punctuation must be ruled out first or "word" followed by
// "," would get a space.
bool needs_boundary_space(char32_t left, char32_t right) {
    if (unicode::is_white_space(left) || unicode::is_white_space(right)) return false;
    if (is_cjk(left) || is_cjk(right)) return false;
    if (is_quote(left) || is_quote(right)) return false;
    if (is_opening_bracket(left)) return false;
    if (is_closing_punctuation(right)) return false;
    // "word" before "(" gets a space, but a period or hyphen before "(" does not.
    if (is_opening_bracket(right)) return is_word_like(left);
    // A letter, digit, underscore or clause end on the left asks for a space: "Hi," before "you"
    // gets one. A hyphen does not, so "well-" and "known" join up.
    return is_word_like(left) || ends_clause(left);
}

std::optional<std::string> strip_duplicate_bullet_prefix(std::string_view text, const Snapshot& snapshot) {
    auto marker = empty_list_prefix(markdown_list_line(snapshot, current_line_prefix(snapshot)));
    if (!marker) return std::nullopt;
    if (*marker == kOrderedMarker) {
        auto chars = unicode::decode(text);
        std::size_t n = 0;
        while (n < chars.size() && unicode::is_numeric(chars[n])) ++n;
        // The number itself is not compared: at an empty "3. " item, "1. Milk" becomes "Milk".
        // With no digits n is 0, so a leading ". " is dropped as well.
        if (n + 1 < chars.size() && (chars[n] == U'.' || chars[n] == U')') && chars[n + 1] == U' ')
            return unicode::encode(CharsView(chars).substr(n + 2));
        return std::nullopt;
    }
    // Other markers must match exactly: at an empty "- [ ] " item a text starting with plain "- "
    // is left alone.
    if (!text.starts_with(*marker)) return std::nullopt;
    return std::string(text.substr(marker->size()));
}

std::string format_dictation(std::string_view text, const Snapshot& snapshot) {
    auto dictation = strip_terminal_em_dash(text);
    if (dictation.empty() || !snapshot.is_usable()) return dictation;
    // Must come before the period step: in "1. Buy milk." the period after the number would make
    // removable_terminal_period refuse, whereas "Buy milk." qualifies.
    if (auto stripped = strip_duplicate_bullet_prefix(dictation, snapshot)) dictation = std::move(*stripped);

    auto prefix = current_line_prefix(snapshot);
    auto line = markdown_list_line(snapshot, prefix);
    // An empty list item or a finished sentence before the caret calls for a capital. Lower case
    // needs both an unfinished sentence and a modal: after "We should", "Go home" becomes "go
    // home". On a blank line neither branch applies and the dictated case stays.
    if (empty_list_prefix(line) || has_definite_sentence_boundary(unicode::trim(line)))
        dictation = capitalised(dictation);
    else if (continues_sentence(snapshot) && clearly_expects_lowercase(prefix))
        dictation = decapitalised(dictation);

    // removable_terminal_period guarantees that the last character is a period, a single byte, so
    // pop_back cannot split a character.
    if (removable_terminal_period(dictation) &&
        (terminal_period_policy(snapshot).remove || continues_on_right(snapshot)))
        dictation.pop_back();
    return dictation;
}

std::string format_insertion(std::string_view text, const Snapshot& snapshot) {
    if (text.empty() || !snapshot.is_usable()) return std::string(text);
    auto left = last_char(chars_before(snapshot.text, snapshot.start()));
    auto right = first_char(chars_after(snapshot.text, snapshot.end()));

    std::string out(text);
    auto chars = unicode::decode(out);
    // The text would repeat the character that already follows the selection, as in "Hi," before
    // ",". Requiring two characters keeps `out` non-empty, which the dereference of last_char(out)
    // below relies on.
    if (right && chars.size() >= 2 && chars.back() == *right) {
        switch (*right) {
            case U'!': case U',': case U'?': out = without_last_char(out); break;
            case U'.': {
                auto word = last_word(trim_end(CharsView(chars).substr(0, chars.size() - 1)));
                // The period of "etc." or "Dr." is part of the word and stays, even in front of
                // another period.
                if (!period_belongs_to_word(word)) out = without_last_char(out);
                break;
            }
            default: break;
        }
    }
    if (left && needs_boundary_space(*left, chars.front())) out.insert(0, 1, ' ');
    // Reads `out` again rather than `chars`, since its last character may just have been dropped.
    if (right && needs_boundary_space(*last_char(out), *right)) out += ' ';
    return out;
}

Json formatting_diagnostics(std::string_view text, const Snapshot& snapshot) {
    bool usable = snapshot.is_usable();
    auto policy = terminal_period_policy(snapshot);
    // A snapshot that is not used removes nothing, whatever its line says.
    auto deduplicated = usable ? strip_duplicate_bullet_prefix(text, snapshot) : std::nullopt;
    bool removable = usable && removable_terminal_period(deduplicated ? *deduplicated : text);
    auto after = format_dictation(text, snapshot);
    // Built from `after`, not from `text`, so that boundary_changed shows the second step's edits
    // alone.
    auto insertion = format_insertion(after, snapshot);
    return Json{{"after", after},
                {"anchor", snapshot.anchor},
                {"before", text},
                {"boundary_changed", insertion != after},
                {"changed", after != text},
                {"cursor", snapshot.cursor},
                {"duplicate_bullet_removed", deduplicated.has_value()},
                {"insertion", insertion},
                {"rule_version", kFormattingRuleVersion},
                {"snapshot_usable", usable},
                {"terminal_em_dash_removed", strip_terminal_em_dash(text) != text},
                {"terminal_period_policy", policy.to_json()},
                {"terminal_period_removable", removable},
                {"terminal_period_removed", policy.remove && removable}};
}

}  // namespace kivo::focused_text
