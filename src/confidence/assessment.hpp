#pragma once
// Whether a finished transcript may skip the language-model correction, judged
// from the recogniser's own per-token confidences, and which words it was
// unsure of. The rule is strict on purpose: anything missing, malformed or
// inconsistent in the stream metadata keeps the correction.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "confidence/correction_decision.hpp"
#include "core/json.hpp"

namespace kivo::confidence {

// A word the recogniser was unsure of, passed to the correction request.
struct WordHint {
    std::string word;  // without leading and trailing non-alphanumeric characters
    double confidence_percent = 0.0;  // rounded to three decimals

    OrderedJson to_json() const;  // the two keys in declared order

    bool operator==(const WordHint&) const = default;
};

struct Assessment {
    CorrectionDecision decision;
    std::vector<WordHint> hints;
};

inline constexpr std::uint32_t kRuleVersion = 1;
// More hints would crowd the correction prompt; words past either limit are
// still counted as uncertain.
inline constexpr std::size_t kMaxWordHints = 128;
inline constexpr std::size_t kMaxHintWordCharacters = 256;

// Assesses `text` (the final transcript) against the stream metadata that came
// with it (nullptr: none) at `threshold`, a fraction. Pure; never fails: every
// problem with the metadata becomes a reason word that keeps the correction.
Assessment assess_with_threshold(std::string_view text, const Json* metadata, double threshold);

}  // namespace kivo::confidence
