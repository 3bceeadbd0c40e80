#include "core/files.hpp"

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

}  // namespace kivo
