#pragma once
// Fitting a dictated sentence to the field it is pasted into: its first
// letter, a doubled list marker, its final period and a trailing em dash
// (format_dictation), then the seams on both sides (format_insertion). Pure
// functions of the text and the snapshot; none fails.

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "focused_text/snapshot.hpp"

namespace kivo::focused_text {

// Raised whenever the rules below change, so stored diagnostics say which
// rules produced them.
inline constexpr int kFormattingRuleVersion = 6;

// Character classes. A letter is an ASCII letter or, from U+00AA on, an
// Alphabetic character; an uppercase letter is A-Z or, from U+00C0 on, an
// Uppercase character; numeric is general category N.
bool is_letter(char32_t c);
bool is_uppercase_letter(char32_t c);
bool is_lowercase_letter(char32_t c);
bool is_word_like(char32_t c);
bool is_cjk(char32_t c);

// "dr", "etc", "bzw", "mär", ... compared in full lower case, without the period.
bool is_common_abbreviation(std::string_view word);
// One to three uppercase letters: "A", "US", "USA".
bool looks_like_initialism(std::string_view word);

std::string format_dictation(std::string_view text, const Snapshot& snapshot);
std::string format_insertion(std::string_view text, const Snapshot& snapshot);
// The 14 keys that explain both steps, sorted.
Json formatting_diagnostics(std::string_view text, const Snapshot& snapshot);

// Drops a trailing em dash (with the white space around it); any other text,
// its trailing white space included, is returned unchanged.
std::string strip_terminal_em_dash(std::string_view text);

// The text without a list marker it repeats from an empty item at the caret;
// nullopt when there is nothing to drop.
std::optional<std::string> strip_duplicate_bullet_prefix(std::string_view text, const Snapshot& snapshot);

bool has_definite_sentence_boundary(std::string_view text);
bool continues_sentence(const Snapshot& snapshot);
bool clearly_expects_lowercase(std::string_view line);
bool continues_on_right(const Snapshot& snapshot);
bool removable_terminal_period(std::string_view text);
bool needs_boundary_space(char32_t left, char32_t right);

}  // namespace kivo::focused_text
