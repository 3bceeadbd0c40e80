#pragma once
// Screen vocabulary for the speech recogniser: the material a collected
// screen context offers (uncommon words and OCR lines), the bounded request
// that asks the language model to pick terms from it, and the check of every
// term the model returns against that material, so that it can neither invent
// nor alter one. Plain computations; the exchange itself is the caller's.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace kivo::vocabulary {

inline constexpr std::size_t kMaxCandidates = 256;
inline constexpr std::size_t kMaxTermChars = 80;
inline constexpr std::size_t kMaxLineChars = 512;
inline constexpr std::size_t kMaxCandidateBytes = 16'384;
inline constexpr std::size_t kMaxLineBytes = 16'384;
inline constexpr std::size_t kMaxInputBytes = 32'768;
inline constexpr std::size_t kMaxAccepted = 20;
inline constexpr std::uint64_t kSelectionMaxTokens = 768;

inline constexpr const char* kNoText = "vocabulary selection response had no text";
inline constexpr const char* kNotArray = "vocabulary selection response was not a JSON array";
inline constexpr const char* kNoTerms = "vocabulary selection response had no terms";

using Terms = std::vector<std::string>;

// Not blank, at most 80 characters, no control character nor bidirectional
// control.
bool valid_term(std::string_view term);

// Appends the valid candidate terms of every "dictionary_filter" object in
// `value` (depth first, keys in ascending order), one per dictionary key, up
// to 256 in the list.
void visit_dictionary_filters(const Json& value, Terms& terms);

// One term per dictionary key, while the JSON array of them fits 16 KiB.
Terms bounded_candidates(const Terms& terms);

// The material of a collected context, bounded.
std::pair<Terms, Terms> selection_inputs(const Json& context);
std::pair<Terms, Terms> bounded_selection_inputs(const Terms& candidates, const Terms& lines);

// {"candidate_terms":[...],"ocr_lines":[...]}, compact.
std::string selection_input(const Terms& candidates, const Terms& lines);

// The chat-completions body of the selection.
Json selection_request(std::string_view model, std::string_view prompt, const Terms& candidates, const Terms& lines);

struct SelectionDiagnostics {
    std::vector<Json> raw_terms;
    Terms accepted;
    std::vector<Json> rejected;  // {"reason","term"}
};

// The verdict on a reply; throws kivo::Error with one of the sentences above.
SelectionDiagnostics selection_diagnostics(const Json& reply, const Terms& candidates, const Terms& lines);
Terms parse_response_with_lines(const Json& reply, const Terms& candidates, const Terms& lines);

}  // namespace kivo::vocabulary
