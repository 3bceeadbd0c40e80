/*
 * Opens a path, vets the resulting descriptor, then reads it whole into memory under a byte bound.
 * An `OpenUserFile` carries descriptor, file status and outcome from the first step to the second,
 * so a caller can check owner or mode in between on the very file that will be read. System call
 * failures travel as status values, and a failed open passes through the read step unchanged.
 */
#include "core/user_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace kivo {

OpenUserFile open_user_file(const std::filesystem::path& path, FileLinks links) {
    OpenUserFile out;
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (links == FileLinks::Refuse) flags |= O_NOFOLLOW;
    out.fd.reset(::open(path.c_str(), flags));
    if (!out.fd) {
        out.error = errno;
        out.status = out.error == ENOENT ? UserFileStatus::Missing : UserFileStatus::OpenFailed;
        return out;
    }
    if (::fstat(out.fd.get(), &out.info) != 0) {
        out.error = errno;
        out.status = UserFileStatus::InspectFailed;
        out.fd.reset();
        return out;
    }
    if (!S_ISREG(out.info.st_mode)) {
        out.status = UserFileStatus::NotRegular;
        out.fd.reset();
    }
    return out;
}

UserFileBytes read_opened_user_file(OpenUserFile& file, std::size_t limit) {
    UserFileBytes out;
    if (file.status != UserFileStatus::Ok) {
        out.status = file.status;
        out.error = file.error;
        return out;
    }
    // A size of 0 does not mean empty: files under /proc report 0 and still have content, so the
    // loop below decides.
    if (file.info.st_size > 0 && static_cast<std::uintmax_t>(file.info.st_size) > limit) {
        out.status = UserFileStatus::TooLarge;
        return out;
    }
    // One byte past the bound tells a file that grew since its size was read.
    const std::size_t want = limit == SIZE_MAX ? limit : limit + 1;
    if (file.info.st_size > 0) out.bytes.reserve(static_cast<std::size_t>(file.info.st_size));
    char buffer[16384];
    for (;;) {
        // With a limit of 10, `want` is 11: a file of 10 bytes ends at `n == 0`, while a longer
        // one fills all 11, stops here with no room and becomes TooLarge.
        std::size_t room = std::min(sizeof buffer, want - out.bytes.size());
        if (room == 0) break;
        ssize_t n = ::read(file.fd.get(), buffer, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.error = errno;
            out.status = UserFileStatus::ReadFailed;
            out.bytes.clear();
            return out;
        }
        if (n == 0) break;
        out.bytes.append(buffer, static_cast<std::size_t>(n));
    }
    file.fd.reset();
    if (out.bytes.size() > limit) {
        out.bytes.clear();
        out.status = UserFileStatus::TooLarge;
    }
    return out;
}

UserFileBytes read_user_file(const std::filesystem::path& path, std::size_t limit, FileLinks links) {
    auto file = open_user_file(path, links);
    return read_opened_user_file(file, limit);
}

}  // namespace kivo
