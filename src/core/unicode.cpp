/*
 * Walks UTF-8 text by byte offset using ICU's macros and property tables. Most loops advance
 * through next, which consumes at least one byte per call and so guarantees that they end.
 * is_valid_utf8 and trim_view use the macros directly because they must tell a broken sequence
 * from a real U+FFFD in the text. Functions that return views borrow the caller's bytes, which
 * must outlive the result. Offsets pass through int32_t, so a text has to stay below 2^31 bytes.
 */
#include "core/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace kivo::unicode {

namespace {
// Decodes one scalar at `i`, advancing it; U+FFFD for an invalid sequence.
char32_t next(std::string_view s, std::size_t& i) {
    // `i` must be below s.size(): U8_NEXT reads the first byte without checking.
    UChar32 c;
    int32_t pos = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
    i = static_cast<std::size_t>(pos);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}
}  // namespace

char32_t next_scalar(std::string_view text, std::size_t& pos) { return next(text, pos); }

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        UChar32 c;
        int32_t pos = static_cast<int32_t>(i);
        U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
        // ICU reports a broken sequence as a negative value, so an encoded U+FFFD still counts as
        // valid.
        if (c < 0) return false;
        i = static_cast<std::size_t>(pos);
    }
    return true;
}

std::u32string decode(std::string_view s) {
    std::u32string out;
    // A scalar takes at least one byte, so the byte count is enough room.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) out += next(s, i);
    return out;
}

std::string encode(char32_t c) {
    char buf[4];
    int32_t len = 0;
    UBool error = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, static_cast<UChar32>(c), error);
    // Surrogates and values above U+10FFFF have no UTF-8 form; these three bytes are U+FFFD.
    if (error) return "\xEF\xBF\xBD";
    return std::string(buf, static_cast<std::size_t>(len));
}

std::string encode(std::u32string_view scalars) {
    std::string out;
    out.reserve(scalars.size());
    for (char32_t c : scalars) out += encode(c);
    return out;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }
bool is_alphabetic(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }
bool is_uppercase(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)); }
bool is_lowercase(char32_t c) { return u_isULowercase(static_cast<UChar32>(c)); }
bool is_numeric(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0; }
bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

namespace {
std::string map_case(std::string_view text, bool upper) {
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    if (upper)
        u.toUpper(icu::Locale::getRoot());
    else
        u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}
}  // namespace

std::string to_lower(std::string_view text) { return map_case(text, false); }
std::string to_upper(std::string_view text) { return map_case(text, true); }

std::size_t scalar_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) next(s, i);
    return n;
}

std::string truncate_scalars(std::string_view s, std::size_t max_scalars) {
    std::size_t i = 0, n = 0;
    while (i < s.size() && n < max_scalars) {
        next(s, i);
        ++n;
    }
    // The cut is made on the original bytes, so invalid ones are kept and count as next steps over
    // them. "aé" cut to 1 scalar is 1 byte, cut to 2 it is 3 bytes.
    return std::string(s.substr(0, i));
}

std::string trim(std::string_view s) {
    auto scalars = decode(s);
    std::size_t b = 0, e = scalars.size();
    while (b < e && is_white_space(scalars[b])) ++b;
    while (e > b && is_white_space(scalars[e - 1])) --e;
    // Valid text with nothing to trim is copied directly. The rest is rebuilt from its scalars,
    // which turns invalid bytes into U+FFFD.
    if (b == 0 && e == scalars.size() && is_valid_utf8(s)) return std::string(s);
    return encode(std::u32string_view(scalars).substr(b, e - b));
}

std::string_view trim_view(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        // `i` probes ahead; `b` follows only once the scalar has proved to be white space.
        std::size_t i = b;
        if (!is_white_space(next(s, i))) break;
        b = i;
    }
    std::size_t e = s.size();
    while (e > b) {
        UChar32 c;
        int32_t pos = static_cast<int32_t>(e);
        // Steps back over one whole sequence, with `b` as the lower bound so that it cannot reach
        // into the part already trimmed. A broken sequence ends the trimming and stays in the
        // view.
        U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), static_cast<int32_t>(b), pos, c);
        if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
        e = static_cast<std::size_t>(pos);
    }
    return s.substr(b, e - b);
}

bool is_blank(std::string_view s) {
    for (std::size_t i = 0; i < s.size();)
        if (!is_white_space(next(s, i))) return false;
    // Empty text counts as blank.
    return true;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> out;
    // npos means that no piece is open. In " ab c" a piece opens at 1 and closes at 3, then one
    // opens at 4 and is closed after the loop by the end of the text.
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        const bool space = is_white_space(next(s, i));
        if (space && start != std::string_view::npos) {
            out.push_back(s.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) out.push_back(s.substr(start));
    return out;
}

std::string collapse_white_space(std::string_view s) {
    std::string out;
    bool pending_space = false;
    for (std::size_t i = 0; i < s.size();) {
        char32_t c = next(s, i);
        if (is_white_space(c)) {
            // The space is held back until another character follows, which drops a trailing run,
            // and is not noted while the output is empty, which drops a leading one: "  a \t b "
            // becomes "a b".
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        out += encode(c);
    }
    return out;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_bidi_control(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

bool is_text_control(char32_t c) { return is_control(c) || is_bidi_control(c) || c == 0x2028 || c == 0x2029; }

bool contains_word(std::string_view text, std::string_view word) {
    // An empty word would be found at the same place again and again, since the search resumes
    // word.size() bytes further on.
    if (word.empty()) return false;
    auto word_char = [](char32_t c) { return c == U'_' || is_alphanumeric(c); };
    // Matches never overlap: the search resumes past each.
    for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + word.size())) {
        std::size_t end = at + word.size();
        bool starts = true;
        if (at > 0) {
            // Finds the start of the character before the match by stepping back over continuation
            // bytes (10xxxxxx), at most three, as a sequence has no more than four bytes. For "a"
            // in "éa" the match is at 2 and `before` goes from 1 to 0, where é is a letter, so
            // this is no word start.
            std::size_t before = at - 1;
            while (before > 0 && at - before < 4 && (static_cast<unsigned char>(text[before]) & 0xC0) == 0x80) --before;
            starts = !word_char(next(text.substr(0, at), before));
        }
        std::size_t after = end;
        // The end of the text is tested first because next needs a byte to read.
        bool ends = end == text.size() || !word_char(next(text, after));
        // A rejected match does not end the search: "cat" in "concat cat" fails at 3, after the n,
        // and succeeds at 7.
        if (starts && ends) return true;
    }
    return false;
}

std::string without_controls(std::string_view s) {
    auto control = [](char32_t c) { return is_text_control(c) && c != U'\n' && c != U'\t'; };
    std::string out;
    // A first guess at the size; the output can outgrow it, as one invalid byte becomes three.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        char32_t c = next(s, i);
        if (control(c)) continue;
        // A valid sequence is copied as it is; an invalid one becomes U+FFFD.
        if (c == 0xFFFD) out += encode(c);
        else out.append(s.substr(start, i - start));
    }
    return out;
}

}  // namespace kivo::unicode
