#pragma once
// Uncommon terms on the screen: the OCR text cut into word-like tokens,
// those that hunspell (US English and German together) does not know or that
// look like identifiers kept as candidates for the screen-vocabulary
// selection; and the personal dictionary's rejected terms blanked out of
// screen text so that they are not offered again.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "runtime/runtime.hpp"

namespace kivo::collected_context {

struct WindowIdentity;

inline constexpr std::chrono::milliseconds kHunspellLimit{500};
// The hunspell input's size: every token and its line feed.
inline constexpr std::size_t kTokenBudgetBytes = 65536;
inline constexpr std::size_t kMaxTokenChars = 80;
inline constexpr std::size_t kMaxCandidates = 256;

struct Tokens {
    std::vector<std::string> list;  // in text order, duplicates kept
    // A token was refused because the byte budget was full; the scan
    // stopped there.
    bool truncated = false;
};

// Runs of letters, digits and "# + - . / @ _", trimmed at both ends to a
// letter, digit, "#" or "+", with at least two letters (or one letter and a
// symbol) and at most 80 characters.
Tokens dictionary_tokens(std::string_view text);

// A token with "# + . / @ _", or with "-" and an uppercase letter after its
// first character.
bool looks_like_identifier(std::string_view token);

// The "dictionary_filter" object of `tokens`, given hunspell's output (its
// unknown words, one a line), or nothing when hunspell gave none.
Json dictionary_filter(const Tokens& tokens, const std::optional<std::string>& hunspell_output);

// Tokenises `text`, asks hunspell which tokens it does not know, and builds
// the "dictionary_filter" object. Without tokens hunspell is not run.
runtime::Awaitable<Json> dictionary_candidates(std::string text, std::chrono::milliseconds limit = kHunspellLimit);

// `text` with each standalone occurrence of each rejected term replaced by as
// many spaces as the term has characters; an occurrence inside a longer word
// stays. Blank terms are skipped.
std::string remove_rejected_terms(std::string_view text, const std::vector<std::string>& rejected_terms);

// Adds "dictionary_filter", "source_summary" and "context_text" to
// `ocr`["result"] when that is an object; changes nothing otherwise.
runtime::Awaitable<void> enrich_ocr_hints(Json& ocr, const WindowIdentity& window,
                                          std::chrono::milliseconds limit = kHunspellLimit);

// For the vocabulary experiment: {"ocr": {"result": {"dictionary_filter",
// "text"}}} of an OCR text whose lines had the rejected terms blanked, the
// shape of a collected context that the screen-vocabulary selection reads.
runtime::Awaitable<Json> vocabulary_gym_context(std::string ocr_text, std::vector<std::string> rejected_terms);

}  // namespace kivo::collected_context
