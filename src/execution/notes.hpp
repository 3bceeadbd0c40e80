#pragma once
// The note writer behind the note-capture tool: `kivo capture-note --file
// <path>` appends one Markdown entry per call to the user's notes file. The
// tool's manifest (notes_tool) names the file; a voice action's arguments
// arrive as JSON on the command's standard input.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "core/json.hpp"

namespace kivo::execution {

inline constexpr std::size_t kMaxNoteHeadingBytes = 500;
inline constexpr std::size_t kMaxNoteTextBytes = 16'000;
inline constexpr const char* kNoteSeparator = "\n\n---\n\n";

// The notes file a setting or the web interface names: "~/" is resolved
// against HOME ("Home directory is unavailable" without it), anything else is
// taken as it is; the result must be absolute ("Notes file must be an
// absolute path", also for "" and a lone "~").
std::filesystem::path notes_path(std::string_view text);

// Appends {"heading", "text"} (exactly these two strings) to `notes_file` as
// "### <heading>\n\n<text>\n", after the separator when the file already holds
// anything, in one write; the heading is put on one line, the text trimmed.
// Every check runs before the file is opened; only a regular file (created
// 0666 before the umask when missing) is written. Returns the tool output
// {"feedback": {"message": "Saved to <notes_file>", "title": <heading>}, "ok": true}.
// Throws kivo::Error with the first failure.
Json capture_note(const std::filesystem::path& notes_file, const Json& arguments);

// The `capture-note` command: at most 65,536 bytes of JSON from `input_fd`
// ("Note input too large"; the rest is left unread), the note written, the
// tool output printed on standard output as one compact line.
void capture_note_command(const std::filesystem::path& notes_file, int input_fd);

}  // namespace kivo::execution
