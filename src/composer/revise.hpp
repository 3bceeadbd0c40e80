#pragma once
// The language model's part in the composer: one chat-completions request
// that turns an utterance spoken into the composer window into an edit of the
// draft or an addition to it, and the rule that says which configured
// messaging app a window belongs to (a dictation into one begins a draft).
// Everything but `revise` is pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "composer/service.hpp"
#include "config/settings.hpp"
#include "core/json.hpp"
#include "credentials/keys.hpp"
#include "provider_http/client.hpp"

namespace kivo::composer {

inline constexpr const char* kComposerClosed = "the composer is closed";
inline constexpr const char* kCorrectionDisabled = "LLM correction is disabled; edit the draft directly";
inline constexpr const char* kSensitive = "Sensitive text detected; edit the draft directly";
inline constexpr const char* kInstructionEmpty = "composer instruction is empty";
inline constexpr const char* kInstructionTooLong = "composer instruction is too long";
inline constexpr const char* kUnprepared = "composer edit could not be prepared";
inline constexpr const char* kNoKey = "Cerebras key is not configured";
inline constexpr const char* kRequestFailed = "composer edit request failed";
inline constexpr const char* kReplyIncomplete = "composer edit response was incomplete";
inline constexpr const char* kReplyInvalid = "composer edit response was invalid";
inline constexpr const char* kReplyUnknownAction = "composer edit response had an unknown action";
inline constexpr const char* kReplyInvalidText = "composer edit response contained invalid text";

// Longest instruction, in characters.
inline constexpr std::size_t kMaxInstructionChars = 4'000;

enum class EditKind {
    Edit,    // the text is the whole revised message
    Append,  // the text is only the words to add
};

struct EditReply {
    std::string text;  // trimmed, never empty
    EditKind kind = EditKind::Edit;
    bool operator==(const EditReply&) const = default;
};

// What a revision hands to the engine: the reply, or the sentence of the
// first step that failed. `revision` is that of the draft the request was
// built from; none when the composer was closed.
struct Revision {
    std::string composer_id;
    std::optional<std::uint64_t> revision;
    std::optional<EditReply> reply;
    std::optional<std::string> error;
    bool operator==(const Revision&) const = default;
};

// The utterance trimmed; throws kivo::Error when it is empty or longer than
// kMaxInstructionChars.
std::string normalize_instruction(std::string_view utterance);

// The request body (keys sorted): llm_model, composer_edit_prompt as the
// system message, and composer_context_prompt, the draft and the instruction
// under two headings as the user message.
Json edit_body(const config::Settings& settings, std::string_view draft, std::string_view instruction);

// The model's answer inside a chat-completions reply; throws kivo::Error with
// one of the kReply* sentences.
EditReply parse_edit_reply(const Json& reply);

// The configured app (as written in `apps`, comma separated) that the window
// {"class", "title"} belongs to: the first entry found as a whole word (or
// words) in its lower-cased class and title, or, for an entry written as a
// site, as that domain. The entry "x" is the X network, matched by its
// title's usual endings and its domain only.
std::optional<std::string> matched_message_app(std::string_view apps, const Json& target);

// Asks the model to apply `transcript` to composer `composer_id`'s draft as
// it is now. Never throws but when cancelled: every failure is the Revision's
// error. The composer's lock is held only to copy its state.
runtime::Awaitable<Revision> revise(config::Settings settings, credentials::Keys keys, provider_http::Client client,
                                    ComposerService service, std::string composer_id, std::string transcript);

}  // namespace kivo::composer
