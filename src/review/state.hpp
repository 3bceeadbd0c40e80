#pragma once
// The correction review document: the conversation with the language model
// about one dictation, and the dictionary changes it currently proposes. The
// web page reads it as JSON in exactly this shape; the engine reads its id and
// busy mark to route dictations into it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "dictionary/dictionary.hpp"

namespace kivo::review {

// The opening question, also what a model reply must not merely repeat.
inline constexpr std::string_view kOpeningMessage =
    "Which words or names should I learn? Tell me their spelling and what they mean.";
inline constexpr std::string_view kSavedMessage = "Dictionary entries saved.";
inline constexpr std::string_view kTurnFailedMessage = "The review request failed. Please try again.";

// Errors of the review's operations, shown to the user as they are.
inline constexpr const char* kNoLongerActive = "review is no longer active";
inline constexpr const char* kCorrectionDisabled = "LLM correction is disabled";
inline constexpr const char* kAlreadyProcessing = "review is already processing a message";
inline constexpr const char* kMessageLimit = "review conversation has reached its message limit";
inline constexpr const char* kRequestFailed = "review request failed";
inline constexpr const char* kRevisionChanged = "review has changed; refresh before approving";
inline constexpr const char* kStillProcessing = "review is still processing";
inline constexpr const char* kNothingToSave = "No dictionary entries to save";

// A conversation of more messages than this takes no new message: eight user
// turns at most, each answered.
inline constexpr std::size_t kMaxMessagesBeforeTurn = 15;

struct ReviewMessage {
    std::string role;  // "user" or "assistant"
    std::string content;
    // The proposal of an assistant turn (possibly empty); none: no proposal,
    // and the key is left out of the JSON.
    std::optional<std::vector<dictionary::EntryChange>> entries;

    OrderedJson to_json() const;
    bool operator==(const ReviewMessage&) const = default;
};

struct ReviewState {
    std::string id;  // a v4 UUID, lower case
    std::uint64_t revision = 0;
    std::string source_id;
    std::string raw_text;
    std::string corrected_text;
    std::vector<ReviewMessage> messages;
    std::vector<dictionary::EntryChange> entries;  // the preview; empty while busy
    bool busy = false;
    std::optional<std::string> error;

    // Every key, always, in this declared order.
    OrderedJson to_json() const;
    bool operator==(const ReviewState&) const = default;
};

// The open review when it is `id` (byte for byte); throws kivo::Error
// kNoLongerActive otherwise.
ReviewState& active_mut(std::optional<ReviewState>& active, std::string_view id);

}  // namespace kivo::review
