#pragma once
// The edit classifier's verdict: the language model's judgement of one
// observed edit of pasted dictation. Only ever read, never written.

#include <optional>
#include <string>
#include <string_view>

namespace kivo::edit_classification {

enum class Kind {
    DictionaryCorrection,  // a misrecognised term respelled; reusable
    SemanticOrStyle,       // wording, grammar or punctuation changed
    Uncertain,
};

// "dictionary_correction", "semantic_or_style", "uncertain".
std::string_view name(Kind kind);

struct Decision {
    Kind decision = Kind::Uncertain;
    std::optional<std::string> original;     // the replaced phrase, as it stood
    std::optional<std::string> replacement;  // what replaced it, with the user's casing

    // Reads the whole text as one verdict: an object with "decision" and
    // optionally "original" and "replacement" (a string or null each), or an
    // array of exactly these three values in order. White space may surround
    // it; nothing else may. An unknown or repeated key, another decision word
    // or case, or a mistyped value throws kivo::Error. A model's reply is
    // outside input, so nothing is guessed: the classifier treats any refusal
    // as a verdict without a suggestion.
    static Decision from_text(std::string_view text);

    bool operator==(const Decision&) const = default;
};

}  // namespace kivo::edit_classification
