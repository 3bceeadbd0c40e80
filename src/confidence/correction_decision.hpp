#pragma once
// Whether and why a transcript was sent to the language model for correction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kivo::confidence {

struct CorrectionDecision {
    std::uint32_t rule_version = 1;
    double threshold = 0.0;
    bool skipped = false;
    std::string reason;
    std::uint64_t text_token_count = 0;
    std::optional<double> minimum_confidence;
    std::uint64_t hint_word_count = 0;
    std::uint64_t uncertain_word_count = 0;

    // The eight keys in declared order, `minimum_confidence` null when absent.
    OrderedJson to_json() const;
    // Strict reader of an object (every key but `minimum_confidence` required,
    // types checked, unknown keys skipped) or of an array of the eight values
    // in field order. Throws kivo::Error naming the fault.
    static CorrectionDecision from_json(const Json& value);
    // The same from text, where a key given twice is refused too.
    static CorrectionDecision from_text(std::string_view text);

    bool operator==(const CorrectionDecision&) const = default;
};

}  // namespace kivo::confidence
