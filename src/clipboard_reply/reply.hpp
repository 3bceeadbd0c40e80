#pragma once
// The clipboard reply drafter's rules, free of I/O: what the tool takes on
// standard input, the checks on each text, the chat-completions body, the
// reading of the model's reply, and the hand-off of a drafted reply from a
// finished voice action to the message composer.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kivo::config {
struct Settings;
}

namespace kivo::clipboard_reply {

// Limits in bytes of UTF-8.
inline constexpr std::size_t kInputLimit = 16'000;
inline constexpr std::size_t kIntentionLimit = 4'000;
inline constexpr std::size_t kClipboardLimit = 32'000;
inline constexpr std::size_t kInstructionsLimit = 66'560;
inline constexpr std::size_t kDraftLimit = 20'000;

inline constexpr std::string_view kIntentionLabel = "Spoken intention";
inline constexpr std::string_view kClipboardLabel = "Clipboard";
inline constexpr std::string_view kInstructionsLabel = "Reply instructions";
inline constexpr std::string_view kDraftLabel = "Reply draft";

inline constexpr const char* kSensitive =
    "Sensitive text detected; remove sensitive data from the copied message before using this tool";
inline constexpr const char* kUnfinished = "Reply generation did not finish; no draft was delivered";
inline constexpr const char* kNoDraft = "Reply model returned no draft";
inline constexpr const char* kInvalidDraft = "Reply model returned an invalid draft";
inline constexpr const char* kDraftNotAlone = "A composer draft must be the only successful action; inspect History";
inline constexpr const char* kInvalidComposerDraft = "Tool returned an invalid composer draft";

// What the tool reads on standard input: {"instruction": text}, nothing else.
struct Input {
    std::string instruction;
};
// Throws kivo::Error with the JSON reader's message ("invalid JSON",
// "missing field `instruction`", "unknown field `x`, expected `instruction`").
Input parse_input(std::string_view bytes);

// Throws kivo::Error "<label> is empty" when `text` is blank, "<label> is too
// long or contains invalid text" when it exceeds `limit` bytes or holds a NUL.
void checked_text(std::string_view label, std::string_view text, std::size_t limit);

// The chat-completions body of one reply, the copied message and the spoken
// intention sent exactly as read. Checks the three texts and, while redaction
// is on, refuses a secret in the message or the intention (kSensitive).
Json request_body(const config::Settings& settings, std::string_view instructions, std::string_view clipboard,
                  std::string_view intention);

// The tool's result document from the provider's reply:
// {"composer":{"draft":...},"feedback":{...},"ok":true}, the draft trimmed.
Json parse_response(const Json& reply);

// The composer draft that a finished voice action's outcome carries, as the
// tool wrote it; none when no successful call printed one. Throws kivo::Error
// when a draft came with other actions or is not a valid text.
std::optional<std::string> result_draft(const Json& outcome);

}  // namespace kivo::clipboard_reply
