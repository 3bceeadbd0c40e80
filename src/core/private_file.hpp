#pragma once
// Kivo's own files in its private directories (the history database, the
// late-correction log, the port file, the audio archive). They are never
// opened through a symbolic link: a link there was put by someone else, and
// following it would let Kivo change the mode of, write to, or create a file
// anywhere the user (or root) can reach.

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "core/fd.hpp"

namespace kivo {

// open(2) with `flags` (O_CREAT and its `mode` included) plus O_NOFOLLOW, so a
// link at the path fails and a dangling one creates nothing, and O_NONBLOCK,
// so a FIFO in the file's place cannot stall the caller; the type is checked on
// the open descriptor. A link or anything but a regular file throws
// kivo::Error naming the path ("<path> is a symbolic link; Kivo does not open
// its own files through links"). Any other failure returns an empty
// descriptor with errno set, for the caller's own message.
UniqueFd open_private_file(const std::filesystem::path& path, int flags, mode_t mode = 0);

// The refusals of open_private_file without opening the file, for a file a
// descriptor of which must not be opened and closed now (an SQLite database:
// closing it would drop the process's locks on it): a link or anything but a
// regular file throws the same errors; a missing file passes.
void check_private_file(const std::filesystem::path& path);

// The whole file through open_private_file, with the same errors, for callers
// that only read. Other failures throw kivo::Error whose message is the
// system's reason ("No such file or directory").
std::string read_private_file(const std::filesystem::path& path);

}  // namespace kivo
