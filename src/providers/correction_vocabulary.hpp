#pragma once
// The two spelling references of the dictation correction request, each term
// offered once.

#include <string>
#include <vector>

#include "core/json.hpp"

namespace kivo::providers {

struct CorrectionVocabulary {
    std::vector<Json> entries;       // accepted dictionary entries, copied whole
    std::vector<std::string> terms;  // screen vocabulary, as written
};

// Reads "accepted_dictionary" (objects with a non-blank string "term") and
// then "screen_vocabulary_terms" (non-blank strings) from the correction
// context; anything else in their place counts as an empty list. One set of
// `dictionary::key`s spans both lists, so the dictionary's spelling wins over
// the screen's and the first of equal spellings wins within each list.
CorrectionVocabulary correction_vocabulary(const Json& context);

}  // namespace kivo::providers
