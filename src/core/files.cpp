#include "core/files.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/error.hpp"
#include "core/user_file.hpp"

namespace kivo {

std::string read_file(const std::filesystem::path& path) {
    auto read = read_user_file(path, kMaxReadFileBytes);
    switch (read.status) {
        case UserFileStatus::Ok: return std::move(read.bytes);
        case UserFileStatus::NotRegular: throw Error("not a regular file");
        case UserFileStatus::TooLarge: throw Error("larger than 16 MiB");
        default: throw Error(std::strerror(read.error));
    }
}

std::string read_at_most(int fd, std::size_t limit) {
    std::string out(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        ssize_t n = ::read(fd, out.data() + got, limit - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error(std::strerror(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

void write_stdout(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        throw system_error("could not write to standard output", errno);
}

}  // namespace kivo
