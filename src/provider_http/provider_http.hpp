#pragma once
// What every provider exchange shares: where it goes (endpoint.hpp), how it
// is sent (client.hpp), the common chat-completions request, the labels that
// name each exchange, and the one reader of every reply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "provider_http/client.hpp"
#include "provider_http/endpoint.hpp"

namespace kivo::provider_http {

// Largest reply body read_json accepts; a body of exactly this size passes.
inline constexpr std::uint64_t kReplyLimit = 2'097'152;

// The name of each exchange; it starts every error sentence of read_json.
inline constexpr std::string_view kCorrectionLabel = "Cerebras correction";
inline constexpr std::string_view kVocabularySelectionLabel = "Cerebras vocabulary selection";
inline constexpr std::string_view kEditClassificationLabel = "Edit classification";
inline constexpr std::string_view kReviewLabel = "Cerebras review";
inline constexpr std::string_view kComposerLabel = "Cerebras composer";
inline constexpr std::string_view kExecutionPlanningLabel = "Cerebras execution planning";
inline constexpr std::string_view kClipboardReplyLabel = "Clipboard reply";
// "Soniox key check", "Cerebras key check".
std::string key_check_label(std::string_view provider);

// Only these two exchanges send a User-Agent.
inline constexpr std::string_view kVocabularySelectionUserAgent = "kivo/0.2.276";
inline constexpr std::string_view kEditClassificationUserAgent = "kivo/0.2.0-beta.2";

// The members of a chat-completions body that the exchanges share.
struct ChatBody {
    std::string model;
    std::string system;  // the first message, role "system"
    std::string user;    // the second message, role "user"
    std::uint64_t max_tokens = 0;
    std::string reasoning_effort;
    double temperature = 0.0;
    std::optional<double> top_p;
    bool json_object = false;  // response_format {"type":"json_object"}
};

// The body as a sorted JSON map (keys in ascending byte order on the wire),
// "stream" false. Callers add members of their own (tools) to the result.
Json chat_body(const ChatBody& body);

// The common chat-completions request: POST `body` as compact JSON to
// `endpoint` with "Authorization: Bearer <key>" and "Content-Type:
// application/json", a User-Agent only when given.
Request chat_request(std::string endpoint, std::string key, const Json& body,
                     std::optional<runtime::Duration> timeout, std::string_view user_agent = {});

// Reads a provider's reply: its JSON value, or an error whose whole message
// is one of these sentences (the label first, no further detail):
//   "<label> failed with HTTP <status>: <hint>"   status outside 200..299; body not read
//   "<label> response is too large"               declared or read beyond kReplyLimit
//   "<label> response could not be read"          the body broke off
//   "<label> response was invalid"                not one JSON value (an empty body too)
// Only a cancelled caller sees anything else (operation_aborted).
runtime::Awaitable<Json> read_json(Response response, std::string label);

}  // namespace kivo::provider_http
