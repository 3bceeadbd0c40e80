#pragma once
// The copied message the reply answers: the clipboard's text, read once with
// wl-paste and never written.

#include <chrono>
#include <string>

namespace kivo::clipboard_reply {

// Reading the output and the program's exit share this bound.
inline constexpr std::chrono::milliseconds kClipboardReadLimit{3000};

inline constexpr const char* kClipboardMissing =
    "Could not read clipboard; install wl-clipboard and copy a text message";
inline constexpr const char* kClipboardTooLarge =
    "Clipboard text exceeds 32 KB; copy only the message you want to reply to";
inline constexpr const char* kClipboardTimedOut = "Clipboard read timed out; copy the message again";
inline constexpr const char* kClipboardNoText = "Clipboard contains no readable text; copy a message first";
inline constexpr const char* kClipboardNotUtf8 = "Clipboard does not contain UTF-8 text";

// The clipboard's text as `wl-paste --no-newline --type text` prints it: at
// most 32,000 bytes of UTF-8. A wl-paste still running at `limit` is killed.
// Blocks; throws kivo::Error with one of the sentences above, or the
// system's text when reading fails.
std::string read_clipboard(std::chrono::milliseconds limit = kClipboardReadLimit);

}  // namespace kivo::clipboard_reply
