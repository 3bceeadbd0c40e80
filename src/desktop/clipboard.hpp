#pragma once
// The Wayland clipboard through wl-copy and wl-paste, and the restore of the
// user's previous clipboard after a private paste.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "runtime/runtime.hpp"

namespace kivo::desktop {

inline constexpr const char* kTextMime = "text/plain;charset=utf-8";
// The type a selection written with `wl-copy --sensitive` offers.
inline constexpr const char* kPasswordManagerHint = "x-kde-passwordManagerHint";

// What a write of Kivo's own left: the process group of the wl-copy that
// took the clipboard (once it has, it exits and leaves a process of its own
// in the group that serves the selection until another program takes it),
// and the write's number among Kivo's own writes (clipboard_generation).
struct ClipboardWrite {
    pid_t server_group = -1;
    std::uint64_t generation = 0;
};

// Puts `bytes` on the clipboard as `mime_type` with `wl-copy`, marked for
// clipboard managers when `sensitive`. The write counts as Kivo's own, which
// a pending restore never overwrites (restore_clipboard); while a restore
// writes, it waits for that at most 2 s. wl-copy's input is whole before it
// starts: it takes the clipboard with whatever it has read when its input
// ends, so that whatever becomes of us, the clipboard holds all of the bytes
// or is left as it was. wl-copy gets 2 s from its start to exit; it is never
// killed. Errors: "could not write clipboard text", "could not start
// wl-copy" (both over the system error), "wl-copy timed out", "Private
// dictation copy failed; wl-copy must support --sensitive" (sensitive) or
// "wl-copy failed" (otherwise).
runtime::Awaitable<ClipboardWrite> write_clipboard_bytes(std::string bytes, std::string mime_type, bool sensitive);

// What write_clipboard put on the clipboard: the text as written, and the
// write itself (see write_clipboard_bytes).
struct WrittenText {
    std::string text;
    pid_t server_group = -1;
    std::uint64_t generation = 0;
};

// Text goes on the clipboard without control characters other than line
// feed and tab (unicode::without_controls): what the clipboard then holds
// may be shorter than `text`.
runtime::Awaitable<WrittenText> write_clipboard(std::string text, bool sensitive);
// Copy only: never sensitive, no paste, no restore. The copy is kept (see
// keep_clipboard) in the background, once this has returned.
runtime::Awaitable<void> copy(std::string text);

// How many writes of Kivo's own there have been in this process: each
// write_clipboard_bytes and each announce_copy counts one.
std::uint64_t clipboard_generation();
// For a copy Kivo makes by other means (the web page's copy buttons, which
// copy in the browser): counts it as Kivo's own, so that no pending restore
// overwrites it, and returns once no restore is writing (at most 2 s), so
// that the copy made afterwards comes after the restore's.
runtime::Awaitable<void> announce_copy();

// Hands the wl-copy that serves the selection, found in `server_group`, to
// the user's service manager in a scope of its own, so that what Kivo left on
// the clipboard outlives a stop or a crash of Kivo's unit (which ends every
// process of the unit). Where no manager answers it stays where it is, and
// ends with the unit. Logs its outcome: clipboard_kept (with the scope's
// name, kivo-clipboard-<pid>-<random>.scope) once the manager has started
// the scope with the server in it (start_user_scope), else
// clipboard_not_kept with the cause; never throws.
runtime::Awaitable<void> keep_clipboard(pid_t server_group);
// Starts keep_clipboard in the background clipboard work of the runtime that
// `executor` belongs to, and returns at once.
void schedule_keep_clipboard(runtime::Executor executor, pid_t server_group);

// Ends the background clipboard work of the runtime that `executor` belongs
// to, for the daemon's stop: what runs may finish for 1 s, then it is
// aborted and awaited for at most 2.5 s. Then what Kivo still serves is
// kept (keep_what_is_held), which may take 7 s before it is aborted too.
runtime::Awaitable<void> finish_clipboard_work(runtime::Executor executor);

// Keeps what the newest wl-copy of Kivo's own put on the clipboard (see
// keep_clipboard) when it was not handed over yet and is not a private text:
// a paste stopped between its wl-copy and its hand-over, or whose hand-over
// failed. Waits for that wl-copy to take the clipboard (at most 2 s), then
// hands it over (keep_clipboard).
runtime::Awaitable<void> keep_what_is_held();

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
// written, see write_clipboard) and Kivo has written nothing since
// (`written` is the paste's own write, see clipboard_generation), and keeps
// what it put back (see keep_clipboard). Logs its outcome.
//
// From its last look at the clipboard until its wl-copy has taken it, Kivo's
// own writes wait for it, and one that came before that look makes it skip.
// Another program's copy made after the second wl-paste answered and before
// wl-copy took the clipboard (a few milliseconds) is overwritten.
runtime::Awaitable<void> restore_clipboard(std::string pasted, std::uint64_t written);

// Starts restore_clipboard in the background clipboard work of the runtime
// that `executor` belongs to, and returns at once.
void schedule_clipboard_restore(runtime::Executor executor, std::string pasted, std::uint64_t written);

// The whole file when it is a regular file of at most `limit` bytes (links
// followed); nullopt otherwise or on any error. Blocking.
std::optional<std::string> read_bounded_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace kivo::desktop
