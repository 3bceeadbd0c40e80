#pragma once
// One turn of the correction review with the language model: what is sent,
// how the answer is read, when the turn asks a second time, and the text
// rules the review service shares. Everything but request_review and
// review_exchange is a plain function of its arguments.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "core/json.hpp"
#include "credentials/keys.hpp"
#include "dictionary/dictionary.hpp"
#include "provider_http/client.hpp"
#include "review/state.hpp"
#include "runtime/runtime.hpp"

namespace kivo::review {

inline constexpr const char* kMessageEmpty = "review message is empty";
inline constexpr const char* kMessageTooLong = "review message is too long";
inline constexpr const char* kNotPrepared = "review request could not be prepared";
inline constexpr const char* kNoCerebrasKey = "Cerebras key is not configured";
inline constexpr const char* kReplyIncomplete = "review response was incomplete";
inline constexpr const char* kReplyInvalid = "review response was invalid";
inline constexpr const char* kTooManyEntries = "Too many proposed dictionary entries";
inline constexpr const char* kRepeatedAnswer = "review response repeated an earlier answer";

inline constexpr std::size_t kMaxMessageChars = 4000;
inline constexpr std::size_t kMaxReplyChars = 4000;
inline constexpr std::size_t kMaxReplyEntries = 20;

// The answer the model must give: its message and the whole current proposal.
struct ModelReply {
    std::string reply;
    std::vector<dictionary::DraftEntry> entries;

    // Compact, as the model wrote it: {"entries":[{"description","id","term"}],"reply"}.
    std::string to_json_text() const;
    bool operator==(const ModelReply&) const = default;
};

// The user's message trimmed; throws kMessageEmpty or kMessageTooLong (over
// 4,000 characters after trimming).
std::string normalize_message(std::string_view text);

// The comparison form: the runs of Unicode letters and numbers, each fully
// lower-cased, joined by single spaces.
std::string normalized_message(std::string_view text);

// The reply says nothing but the opening question.
bool repeats_initial_review_message(const ModelReply& reply);

// The reply keeps the latest earlier proposal of the conversation: the same
// changes (id, term, description), in any order.
bool unchanged_proposal(const ReviewState& state, const dictionary::Dictionary& dictionary, const ModelReply& reply);

// The dictionary's preview of the proposals without the changes that would
// change nothing (an accepted entry restated as it is). Throws the preview's
// kivo::Error.
std::vector<dictionary::EntryChange> preview_entries(const dictionary::Dictionary& dictionary,
                                                     std::vector<dictionary::DraftEntry> proposals);

// The provider's reply document read strictly as a ModelReply (the reply text
// trimmed). Throws kReplyIncomplete, kReplyInvalid or kTooManyEntries.
ModelReply parse_model_reply(const Json& document);

// The chat-completions body of a turn: `system` (and the contract) as system
// text, the context message, then the conversation without its opening
// question. review_body uses review_system_prompt.
Json review_body_with_system(const config::Settings& settings, const ReviewState& state,
                             const dictionary::Dictionary& dictionary, std::string_view system);
Json review_body(const config::Settings& settings, const ReviewState& state, const dictionary::Dictionary& dictionary);

// The instruction of a second request after `first`: review_repair_prompt for
// a repeated opening question, review_unchanged_prompt for a kept proposal;
// none when the first reply stands.
std::optional<std::string> retry_instruction(const config::Settings& settings, const ReviewState& state,
                                             const dictionary::Dictionary& dictionary, const ModelReply& first);
// The system text of that second request, carrying the first reply.
std::string retry_system_text(const config::Settings& settings, std::string_view instruction,
                              const ModelReply& first);
// Throws kRepeatedAnswer when the second reply only repeats the opening
// question, or keeps the proposal in the words of the last assistant message.
void check_retry_reply(const ReviewState& state, const dictionary::Dictionary& dictionary, const ModelReply& second);

// The time a request may take: llm_timeout_ms, but never less than 30 s.
runtime::Duration request_timeout(const config::Settings& settings);

// One request to the Cerebras chat completions. Throws kCorrectionDisabled,
// kRequestFailed (not sent, or no reply in time), the reply reader's texts
// with the "Cerebras review" label, or parse_model_reply's.
runtime::Awaitable<ModelReply> request_review(config::Settings settings, std::string api_key,
                                              provider_http::Client client, Json body);

// A whole turn: one request, and a second one when the first reply repeated
// the opening question or kept the earlier proposal. `state` ends with the
// user's new message. Throws kNotPrepared, kNoCerebrasKey, kRepeatedAnswer or
// the errors of request_review.
runtime::Awaitable<ModelReply> review_exchange(config::Settings settings, credentials::Keys keys,
                                               provider_http::Client client, ReviewState state,
                                               dictionary::Dictionary dictionary);

}  // namespace kivo::review
