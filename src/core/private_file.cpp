/*
 * Opens with O_NOFOLLOW and then judges the type by fstat on the descriptor, so the verdict is
 * about the file that was opened and not about whatever the path names a moment later. Links and
 * other non-regular files throw, while other failures travel back as an empty descriptor plus
 * errno, which read_private_file turns into an exception. check_private_file reaches the same
 * refusals through lstat alone.
 */
#include "core/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/error.hpp"
#include "core/user_file.hpp"

namespace kivo {

namespace {

[[noreturn]] void refuse_link(const std::filesystem::path& path) {
    throw Error(path.string() + " is a symbolic link; Kivo does not open its own files through links");
}

[[noreturn]] void refuse_type(const std::filesystem::path& path) {
    throw Error(path.string() + " is not a regular file");
}

}  // namespace

UniqueFd open_private_file(const std::filesystem::path& path, int flags, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode));
    if (!fd) {
        // Saved before lstat, which may overwrite errno.
        int error = errno;
        struct stat st {};
        // ELOOP also names a loop among the directories above; only a link in
        // the file's own place is worth the sentence.
        if (error == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) refuse_link(path);
        errno = error;
        return fd;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        int error = errno;
        // Closing the descriptor may change errno, so the fstat error is put back afterwards.
        fd.reset();
        errno = error;
        return fd;
    }
    if (!S_ISREG(st.st_mode)) refuse_type(path);
    return fd;
}

void check_private_file(const std::filesystem::path& path) {
    struct stat st {};
    // Any lstat failure passes, an unreadable parent directory as well as a missing file.
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISLNK(st.st_mode)) refuse_link(path);
    if (!S_ISREG(st.st_mode)) refuse_type(path);
}

std::string read_private_file(const std::filesystem::path& path) {
    OpenUserFile file;
    file.fd = open_private_file(path, O_RDONLY);
    if (!file.fd) throw Error(std::strerror(errno));
    if (::fstat(file.fd.get(), &file.info) != 0) throw Error(std::strerror(errno));
    auto read = read_opened_user_file(file, SIZE_MAX);
    if (read.status != UserFileStatus::Ok) throw Error(std::strerror(read.error));
    return std::move(read.bytes);
}

}  // namespace kivo
