#pragma once
// The Wayland clipboard through wl-copy and wl-paste, and the restore of the
// user's previous clipboard after a private paste.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"

namespace kivo::desktop {

inline constexpr const char* kTextMime = "text/plain;charset=utf-8";
// The type a selection written with `wl-copy --sensitive` offers.
inline constexpr const char* kPasswordManagerHint = "x-kde-passwordManagerHint";

// Puts `bytes` on the clipboard as `mime_type` with `wl-copy`, marked for
// clipboard managers when `sensitive`. wl-copy's input is whole before it
// starts: it takes the clipboard with whatever it has read when its input
// ends, so that whatever becomes of us, the clipboard holds all of the bytes
// or is left as it was. wl-copy gets 2 s from its start to exit; it is never
// killed. Returns the process group of that wl-copy: once it has taken the
// clipboard it exits and leaves a process of its own in the group that
// serves the selection until another program takes it. Errors: "could not
// write clipboard text", "could not start wl-copy" (both over the system
// error), "wl-copy timed out", "Private dictation copy failed; wl-copy must
// support --sensitive" (sensitive) or "wl-copy failed" (otherwise).
runtime::Awaitable<pid_t> write_clipboard_bytes(std::string bytes, std::string mime_type, bool sensitive);

// What write_clipboard put on the clipboard: the text as written, and the
// process group that serves it (see write_clipboard_bytes).
struct WrittenText {
    std::string text;
    pid_t server_group = -1;
};

// Text goes on the clipboard without control characters other than line
// feed and tab (unicode::without_controls): what the clipboard then holds
// may be shorter than `text`.
runtime::Awaitable<WrittenText> write_clipboard(std::string text, bool sensitive);
// Copy only: never sensitive, no paste, no restore. The copy is kept (see
// keep_clipboard) in the background, once this has returned.
runtime::Awaitable<void> copy(std::string text);

// Hands the wl-copy that serves the selection, found in `server_group`, to
// the user's service manager in a scope of its own, so that what Kivo left on
// the clipboard outlives a stop or a crash of Kivo's unit (which ends every
// process of the unit). Where no manager answers it stays where it is, and
// ends with the unit. Logs its outcome (clipboard_kept,
// clipboard_not_kept); never throws.
runtime::Awaitable<void> keep_clipboard(pid_t server_group);
// Starts keep_clipboard on `executor` and returns at once; nobody waits for it.
void schedule_keep_clipboard(runtime::Executor executor, pid_t server_group);

// What to put back after a private paste: the newest clipboard history entry.
struct ClipboardHistoryItem {
    std::string mime_type;
    std::string bytes;
};

inline constexpr std::size_t kClipboardLimit = 32u << 20;

// The first entry of the Omarchy clipboard history, when it is usable: a text,
// or an image file inside the history's images directory. Silent on every
// failure.
runtime::Awaitable<std::optional<ClipboardHistoryItem>> clipboard_history_item();

// Whether the clipboard still offers the password-manager hint and holds
// exactly `pasted`; false when either wl-paste run fails.
runtime::Awaitable<bool> clipboard_still_contains(std::string pasted);

// The restore task itself: 350 ms after a private paste, puts the history
// entry back if the clipboard still holds the pasted text (the text as
// written, see write_clipboard), and keeps what it put back (see
// keep_clipboard). Logs its outcome.
runtime::Awaitable<void> restore_clipboard(std::string pasted);

// Starts restore_clipboard on `executor` and returns at once; nobody waits
// for it or cancels it.
void schedule_clipboard_restore(runtime::Executor executor, std::string pasted);

// The whole file when it is a regular file of at most `limit` bytes (links
// followed); nullopt otherwise or on any error. Blocking.
std::optional<std::string> read_bounded_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace kivo::desktop
