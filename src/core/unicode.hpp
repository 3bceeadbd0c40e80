#pragma once
// Unicode helpers over ICU. All text is UTF-8; invalid sequences decode as U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::unicode {

bool is_valid_utf8(std::string_view text);

// Decodes into scalar values (invalid bytes become U+FFFD).
std::u32string decode(std::string_view text);
std::string encode(std::u32string_view scalars);
std::string encode(char32_t scalar);

// Decodes the scalar that starts at byte `pos` and moves `pos` past it; an
// invalid sequence decodes as U+FFFD, as in `decode`.
char32_t next_scalar(std::string_view text, std::size_t& pos);

// The Unicode White_Space, Alphabetic, Uppercase and Lowercase properties.
bool is_white_space(char32_t c);
bool is_alphabetic(char32_t c);
bool is_uppercase(char32_t c);
bool is_lowercase(char32_t c);
// General category N (Nd, Nl, No): every numeric character, not only digits.
bool is_numeric(char32_t c);
bool is_alphanumeric(char32_t c);

// Full Unicode case mappings (locale-independent); one character may map to
// several ("ß" upper-cases to "SS").
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Number of scalar values.
std::size_t scalar_count(std::string_view text);
// The first `max_scalars` scalar values of `text` (never splits a sequence).
std::string truncate_scalars(std::string_view text, std::size_t max_scalars);

// Trims Unicode white space from both ends.
std::string trim(std::string_view text);
// The same, as a view of the very bytes of `text` (invalid bytes are kept).
std::string_view trim_view(std::string_view text);
bool is_blank(std::string_view text);

// Replaces each run of white space with one space and trims the ends.
std::string collapse_white_space(std::string_view text);

// The pieces of `text` between runs of white space, as views of its bytes.
std::vector<std::string_view> split_white_space(std::string_view text);

// C0, DEL and C1.
bool is_control(char32_t c);

// The bidirectional embeddings, overrides and isolates (U+202A to U+202E,
// U+2066 to U+2069): they make text read in another order than it runs, so
// a command or an address can look like something else. The marks (U+200E,
// U+200F, U+061C), which right-to-left text needs, are not among them.
bool is_bidi_control(char32_t c);

// What text from outside never carries into a window or a term: control
// characters (C0, DEL and C1), bidirectional controls, and the line and
// paragraph separators (U+2028, U+2029), which editors, terminals and
// scripts take for line breaks that no key typed. without_controls drops
// them (keeping line feed and tab); a term that holds one is refused.
bool is_text_control(char32_t c);

// Whether `word` occurs in `text` with no word character (a letter, a digit
// or an underscore) right before or right after it.
bool contains_word(std::string_view text, std::string_view word);

// `text` without the characters is_text_control names, other than line
// feed and tab: text from outside (a speech service, a language model) must
// not reach a window as terminal commands, nor read there differently than
// it runs. A carriage return is dropped, so CR LF becomes a line feed.
// Invalid bytes become U+FFFD.
std::string without_controls(std::string_view text);

}  // namespace kivo::unicode
