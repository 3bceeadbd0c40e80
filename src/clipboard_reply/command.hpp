#pragma once
// `kivo draft-clipboard-reply`: the voice-action tool that drafts an answer to
// the copied message from the spoken intention on standard input and hands it
// to the message composer through its output. It runs without the daemon:
// settings, keys, clipboard and the model request are its own.

#include <chrono>
#include <string_view>

#include "clipboard_reply/clipboard.hpp"
#include "core/json.hpp"

namespace kivo::clipboard_reply {

// The whole exchange with the model, reading its reply included; the
// settings' own correction time-out does not apply to this slower request.
inline constexpr std::chrono::milliseconds kRequestLimit{30000};

inline constexpr const char* kInputTooLong = "Reply tool input is too long";
inline constexpr const char* kVoiceActionsDisabled = "Voice actions are disabled";
inline constexpr const char* kNoCerebrasKey = "Cerebras key is not configured";
inline constexpr const char* kRequestFailed = "Reply generation failed; no draft was delivered";

struct RunLimits {
    std::chrono::milliseconds clipboard = kClipboardReadLimit;
    std::chrono::milliseconds request = kRequestLimit;
};

// The command's body: from the bytes read on standard input (at most one more
// than kInputLimit) to the result document. Nothing reaches the clipboard or
// the network before the input, the settings and the key have passed. Blocks;
// throws kivo::Error with the user's sentence.
Json run(std::string_view input, const RunLimits& limits = {});

// Standard input to standard output; the document is printed only on success.
void draft_command();

}  // namespace kivo::clipboard_reply
