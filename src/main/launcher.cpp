#include "main/launcher.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "core/error.hpp"

namespace kivo {

std::optional<std::filesystem::path> own_executable() {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return std::nullopt;
    return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n)));
}

std::optional<std::filesystem::path> sibling_launcher() {
    auto self = own_executable();
    if (!self || self->filename() != kFullProgramName) return std::nullopt;
    auto launcher = self->parent_path() / kLauncherName;
    if (::access(launcher.c_str(), X_OK) != 0) return std::nullopt;
    return launcher;
}

void exec_full_program(char** argv) {
    auto self = own_executable();
    if (!self) throw system_error("could not locate the Kivo executable", errno);
    auto full = self->parent_path() / kFullProgramName;
    ::execv(full.c_str(), argv);
    throw system_error("could not start " + full.string(), errno);
}

}  // namespace kivo
