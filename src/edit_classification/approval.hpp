#pragma once
// What the edit classifier decides without the network: whether an observed
// edit may be sent at all, the request that asks the model about it, and
// whether the model's answer is borne out by what the user actually typed.
// The model is outside input: a phrase it names must occur, on word
// boundaries, in the words the user changed, or nothing is learned.

#include <chrono>
#include <optional>
#include <string_view>

#include "config/settings.hpp"
#include "core/json.hpp"
#include "credentials/keys.hpp"
#include "edit_observation/observer.hpp"

namespace kivo::edit_classification {

using edit_observation::Correction;

// The classifier's refusals, shown as they are.
inline constexpr std::string_view kSuggestionsDisabled = "Edit suggestions disabled";
inline constexpr std::string_view kInvalidEvidence = "Invalid edit evidence";
inline constexpr std::string_view kSensitiveEdit = "Sensitive edit skipped";
inline constexpr std::string_view kKeyUnavailable = "Cerebras key unavailable";
inline constexpr std::string_view kRequestFailed = "Edit classification request failed";
inline constexpr std::string_view kTimedOut = "Edit classification timed out";

// However long the correction may take, an edit is not worth waiting longer.
inline constexpr std::chrono::milliseconds kMaxTimeLimit{15'000};
inline constexpr std::size_t kMaxExcerptChars = 240;
inline constexpr std::uint64_t kMaxTokens = 180;

// The first refusal of an edit before anything is sent, in the order the
// user can fix them: the feature switched off, evidence that is no
// dictionary candidate or too long an excerpt, a secret in the evidence
// (while redaction is on). Nothing when the edit may be sent.
std::optional<std::string_view> refusal(const config::Settings& settings, const Correction& correction);

// The key to send as it is stored, or nothing when it is absent or blank.
std::optional<std::string> usable_key(const credentials::Keys& keys);

// llm_timeout_ms, at most kMaxTimeLimit.
std::chrono::milliseconds time_limit(const config::Settings& settings);

// The chat-completions body (sorted keys): the classification prompt, then
// the evidence {"dictation_excerpt","original","replacement"} as compact JSON.
Json request_body(const config::Settings& settings, const Correction& correction);

// Whether `phrase` occurs in `text` starting at the start of a word and
// ending at the end of one (words as the edit observer cuts them). Only
// non-overlapping occurrences found from the left are looked at.
bool observed_phrase(std::string_view text, std::string_view phrase);

// The correction with the model's phrase pair, when the reply is a complete
// "dictionary_correction" verdict whose original was observed in the
// correction's original (and not in its replacement) and whose replacement
// was observed in its replacement (and not in its original), and the pair
// may become a suggestion. Anything else, including a malformed or truncated
// reply, answers nothing.
std::optional<Correction> approved(const Json& reply, const Correction& observed);

}  // namespace kivo::edit_classification
