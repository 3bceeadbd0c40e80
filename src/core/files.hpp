#pragma once
// Whole-file reads of files the user may edit (the shortcut bindings wrapper),
// for callers that report a failure as text, and bounded reads of standard
// input. Kivo's own files are read with read_private_file
// (core/private_file.hpp).

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kivo {

// No text file the user edits for Kivo comes near this.
inline constexpr std::size_t kMaxReadFileBytes = 16 * 1024 * 1024;

// The file's bytes, read as read_user_file reads (a link followed, opened
// without blocking, only a regular file, at most kMaxReadFileBytes). Throws
// kivo::Error whose message is the reason: the system's ("No such file or
// directory"), "not a regular file" or "larger than 16 MiB".
std::string read_file(const std::filesystem::path& path);

// What `fd` delivers until its end or until `limit` bytes have come, whichever
// is first; a command reads one byte more than it accepts to notice a longer
// input without reading it all. Throws kivo::Error with the system's text.
std::string read_at_most(int fd, std::size_t limit);

// Writes `text` to standard output and flushes it: a command's whole output,
// printed once it has succeeded. Throws kivo::Error "could not write to
// standard output" with the system's text as cause.
void write_stdout(std::string_view text);

}  // namespace kivo
