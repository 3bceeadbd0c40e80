#pragma once
// One message of the feedback page as the feedback service receives it: the
// send request read strictly, checked, and turned into the message's JSON
// body with the build suffix and, when a recording is shared, its bytes in
// Base64.

#include <cstddef>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace kivo::feedback {

inline constexpr const char* kInvalidNonce = "Invalid message identity";
inline constexpr const char* kTextInvalid = "Write a message of at most 10,000 characters";
inline constexpr const char* kTranscriptTooLarge = "Transcript is too large";
inline constexpr const char* kRecordingGone = "Selected recording is no longer available";
inline constexpr const char* kRecordingTooLarge = "Recording exceeds the 10 MiB limit";
inline constexpr const char* kRecordingChanged = "Recording changed. Select it again before sending";

inline constexpr std::size_t kMaxTextChars = 10'000;
inline constexpr std::size_t kMaxTranscriptChars = 100'000;
inline constexpr std::size_t kMaxRecordingBytes = 10'485'760;

// The texts of a history session shared with a message.
struct Transcript {
    std::string raw_text;
    std::string corrected_text;
};

// The body of the send route.
struct SendRequest {
    std::string nonce;  // the message's identity, made by the page: a UUID
    std::string text;
    std::optional<Transcript> transcript;
    std::optional<std::string> audio_id;      // the session whose recording goes along
    std::optional<std::string> audio_sha256;  // that recording's digest, as the preview gave it

    // Both objects refuse keys of their own beyond their lists; null reads
    // as absent for the optional ones. Throws kivo::Error naming the fault.
    static SendRequest from_json(const Json& value);
};

// "\n\n[Kivo <version> · <build>]": what every message's text ends with.
std::string build_suffix();

// Whether `text` is a UUID in one of its standard forms: hyphenated, 32
// digits, braced, or "urn:uuid:" + hyphenated; the digits in any case.
bool is_uuid(std::string_view text);

// The message body {"audio_base64"?, "nonce", "text", "transcript"?}, in this
// order, or the first of the sentences above that applies. `recording` is
// the selected session's recording (nullopt: none could be read); it is used
// only when "audio_id" is given, and released as soon as it is encoded.
OrderedJson payload(SendRequest request, std::optional<std::string> recording);

// The message's compact JSON text, written once at its final size: the
// recording's Base64, most of a message, is moved into it instead of being
// copied through a growing buffer (a 10 MiB recording would otherwise cost
// the daemon several times its size at once).
std::string message_text(OrderedJson message);

}  // namespace kivo::feedback
