#pragma once
// Files the user edits by hand (settings, key file, themes, wrappers,
// dictionary, manifests, tools): any of them may be replaced at any moment by
// something that is not a file at all, or by something huge. One way in for
// all of them: opened without blocking, so that a FIFO or a device in the
// file's place is refused instead of stalling the caller; only a regular file
// (a symbolic link is followed unless refused) is read, and never more than
// the caller's bound.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/fd.hpp"

namespace kivo {

enum class UserFileStatus {
    Ok,
    Missing,        // nothing at the path (a dangling link included)
    OpenFailed,     // any other failure to open; `error` holds the reason
    InspectFailed,  // the open file's status could not be read
    NotRegular,     // a directory, FIFO, socket or device
    ReadFailed,
    TooLarge,       // longer than the caller's bound
};

enum class FileLinks { Follow, Refuse };

struct OpenUserFile {
    UserFileStatus status = UserFileStatus::Ok;
    UniqueFd fd;              // open when Ok
    struct stat info {};      // the open file's status when Ok or NotRegular
    int error = 0;            // errno behind OpenFailed, InspectFailed or ReadFailed
};

struct UserFileBytes {
    UserFileStatus status = UserFileStatus::Ok;
    std::string bytes;  // the whole file when Ok
    int error = 0;
};

// Opens and checks the type on the open descriptor, for callers that check
// more of it (owner, mode) before reading. With FileLinks::Refuse a link at
// the path fails as OpenFailed with ELOOP.
OpenUserFile open_user_file(const std::filesystem::path& path, FileLinks links = FileLinks::Follow);

// Reads an opened file of at most `limit` bytes: a longer one is TooLarge,
// found from its size before anything is read and again while reading, so
// memory stays within the bound whatever the file claims or becomes.
UserFileBytes read_opened_user_file(OpenUserFile& file, std::size_t limit);

// Both steps.
UserFileBytes read_user_file(const std::filesystem::path& path, std::size_t limit,
                             FileLinks links = FileLinks::Follow);

}  // namespace kivo
