#include "config/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/unicode.hpp"

namespace kivo::config {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// An XDG base variable counts only when it holds an absolute path; an empty or
// relative value would make the location depend on the working directory.
std::optional<fs::path> absolute_env_path(const char* name) {
    auto value = env_value(name);
    if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
    return fs::path(*value);
}

bool is_directory_following_links(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `path` and its missing ancestors, each with mode 0700 (less the
// umask). An existing directory, or a link to one, is success.
bool create_directories_0700(const fs::path& path) {
    if (path.empty()) return false;
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    int err = errno;
    if (err == EEXIST) return is_directory_following_links(path);
    if (err != ENOENT) return false;
    fs::path parent = path.parent_path();
    if (parent.empty() || parent == path) return false;
    if (!create_directories_0700(parent)) return false;
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    return errno == EEXIST && is_directory_following_links(path);
}

fs::path normalized_absolute(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) absolute = path;
    absolute = absolute.lexically_normal();
    // "a/b/" normalises to "a/b/" with an empty last element; drop it so that
    // component comparisons see the directory itself.
    if (!absolute.empty() && absolute.filename().empty() && absolute != absolute.root_path())
        absolute = absolute.parent_path();
    return absolute;
}

bool is_same_or_inside(const fs::path& candidate, const fs::path& base) {
    auto c = candidate.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++c) {
        if (c == candidate.end() || *c != *b) return false;
    }
    return true;
}

// Whether `dir` is one of Kivo's own directories or lies inside one; only
// those are forced private. Directories that merely hold a file Kivo writes
// (a key file named by the user, the compositor's config) are left alone.
bool is_kivo_directory(const fs::path& dir) {
    Paths paths;
    try {
        paths = Paths::resolve();
    } catch (const Error&) {
        return false;
    }
    fs::path candidate = normalized_absolute(dir);
    for (const fs::path* base : {&paths.config_dir, &paths.data_dir, &paths.runtime_dir}) {
        if (is_same_or_inside(candidate, normalized_absolute(*base))) return true;
    }
    return false;
}

std::string temporary_name(const fs::path& target) {
    std::string name = target.filename().string();
    if (name.empty() || !unicode::is_valid_utf8(name)) name = "data";
    return "." + name + "." + uuid_v4() + ".tmp";
}

// A uuid as uuid_v4 writes it: 8-4-4-4-12 lower-case hex digits.
bool is_uuid_text(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

Paths Paths::resolve() {
    auto home = env_value("HOME");
    if (!home) throw Error("home directory is unavailable");
    fs::path home_path(*home);

    fs::path config_base = absolute_env_path("XDG_CONFIG_HOME").value_or(home_path / ".config");
    fs::path data_base = absolute_env_path("XDG_DATA_HOME").value_or(home_path / ".local" / "share");

    Paths paths;
    paths.config_dir = config_base / "kivo";
    paths.data_dir = data_base / "kivo";
    if (auto runtime = absolute_env_path("XDG_RUNTIME_DIR")) {
        paths.runtime_dir = *runtime / "kivo";
    } else {
        // An empty or relative TMPDIR would put the socket somewhere that
        // depends on the working directory, so clients and the daemon could
        // disagree; fall back to /tmp then.
        fs::path temp = absolute_env_path("TMPDIR").value_or(fs::path("/tmp"));
        paths.runtime_dir = temp / ("kivo-" + std::to_string(::geteuid()));
    }
    return paths;
}

Paths Paths::discover() {
    Paths paths = resolve();
    ensure_private_dir(paths.config_dir);
    ensure_private_dir(paths.data_dir);
    ensure_private_dir(paths.runtime_dir);
    return paths;
}

void ensure_private_dir(const fs::path& given) {
    // "dir/" would make lstat follow a symbolic link at "dir".
    const fs::path path = given.has_filename() || !given.has_relative_path() ? given : given.parent_path();
    if (!create_directories_0700(path)) throw Error("could not create private directory");
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw Error("could not inspect private directory");
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        throw Error("private directory must be owned by the current user and not a symlink");
    // Only when it is not already private: a change of mode, even to the same
    // one, reaches every watcher of the directory, and every client command
    // comes through here.
    if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
        throw Error("could not secure private directory");
}

void atomic_private_write(const fs::path& path, std::string_view bytes) {
    if (path.empty() || path.relative_path().empty() || path.parent_path().empty())
        throw Error("invalid private file path");
    fs::path parent = path.parent_path();

    if (is_kivo_directory(parent)) {
        ensure_private_dir(parent);
    } else if (!create_directories_0700(parent)) {
        throw Error("could not create private directory");
    }

    fs::path temporary = parent / temporary_name(path);
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) throw Error("could not create private file");
    if (::fchmod(fd.get(), 0600) != 0) throw Error("could not secure private file");
    if (!write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
        ::unlink(temporary.c_str());
        throw Error("could not write private file");
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) throw Error("could not replace private file");
    fd.reset();
}

bool is_private_write_leftover(std::string_view name, std::string_view target) {
    constexpr std::string_view suffix = ".tmp";
    constexpr std::size_t uuid_size = 36;
    // "." + at least one byte of target + "." + uuid + ".tmp"
    if (name.size() < 1 + 1 + 1 + uuid_size + suffix.size() || name.front() != '.' || !name.ends_with(suffix))
        return false;
    const auto uuid_at = name.size() - suffix.size() - uuid_size;
    if (name[uuid_at - 1] != '.' || !is_uuid_text(name.substr(uuid_at, uuid_size))) return false;
    const auto written_for = name.substr(1, uuid_at - 2);
    return target.empty() || written_for == target;
}

std::size_t remove_private_write_leftovers(const fs::path& dir, std::string_view target) {
    std::size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (!is_private_write_leftover(path.filename().native(), target)) continue;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (::unlink(path.c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace kivo::config
