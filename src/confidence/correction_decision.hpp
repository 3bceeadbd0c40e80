#pragma once
// Whether and why a transcript was sent to the language model for correction.

#include <cstdint>
#include <optional>
#include <string>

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

    // The eight keys in declared order.
    OrderedJson to_json() const;
    // Strict reader: every key but `minimum_confidence` is required, types are
    // checked, unknown keys are skipped. Throws kivo::Error.
    static CorrectionDecision from_json(const Json& value);

    bool operator==(const CorrectionDecision&) const = default;
};

}  // namespace kivo::confidence
