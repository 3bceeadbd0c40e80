#pragma once
// The dictation correction request: whether one may be made at all, the body
// that goes out, and what comes back. Building the request is pure; sending it
// is in correction_send.hpp, so that callers which only build or inspect a
// request stay free of the HTTP client.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.hpp"
#include "core/json.hpp"
#include "credentials/keys.hpp"

namespace kivo::providers {

// The request as it will be sent. `timeout` is how long the dictation waits
// for the answer (llm_timeout_ms); the request itself is allowed
// kCorrectionRequestGrace more, so that a late answer can still be measured.
struct PreparedCorrection {
    std::string api_key;
    std::string endpoint;
    std::chrono::milliseconds timeout{0};
    Json body;  // complete, and already redacted when redaction is on
};

inline constexpr std::chrono::seconds kCorrectionRequestGrace{30};

// The words that say how a correction attempt failed, for the late log.
inline constexpr std::string_view kTransportError = "transport_error";
inline constexpr std::string_view kTransportTimeout = "transport_timeout";
inline constexpr std::string_view kHttpStatus = "http_status";
inline constexpr std::string_view kResponseDecodeError = "response_decode_error";
inline constexpr std::string_view kResponseSchemaError = "response_schema_error";

// One send of a prepared correction. Exactly one of `text` and `error` is set.
struct CorrectionAttempt {
    std::optional<std::string> text;   // the corrected text, trimmed
    std::optional<std::string> error;  // the sentence of the first step that failed
    std::optional<Json> response;      // the reply document, whenever one was read
    std::optional<std::string> outcome;  // one of the words above; absent on success
    std::optional<std::uint16_t> http_status;
    bool timed_out = false;  // the request ran out of time

    bool ok() const { return text.has_value(); }
};

// The gates, in this order: the settings' own validation (its error as is),
// correction switched off ("LLM correction is disabled"), a secret in `text`
// while redaction is on ("Sensitive text detected; correction skipped"), a
// blank `text` (nothing to correct: nullopt), no Cerebras key ("Cerebras key
// is not configured"). Then builds the body from `text` exactly as received
// and the reference lists of `context` ("accepted_dictionary",
// "screen_vocabulary_terms", "asr_confidence_hints"). Throws kivo::Error.
std::optional<PreparedCorrection> prepare_correction(const credentials::Keys& keys, const config::Settings& settings,
                                                     std::string_view text, const Json& context);

// The completion budget: half the characters of the raw text, at most 15,360,
// plus 1,024.
std::uint64_t correction_max_tokens(std::string_view text);

// `percent` in the shortest decimal form that reads back as the same number,
// without a fraction when it is whole: 80, 72.5.
std::string format_percent(double percent);

// The corrected text of a reply document: its first choice's content,
// trimmed. Throws kivo::Error "Cerebras correction was truncated" when the
// model stopped at its token budget (whatever the content), "Cerebras
// correction response had no text" when there is no content to use.
std::string correction_text(const Json& reply);

}  // namespace kivo::providers
