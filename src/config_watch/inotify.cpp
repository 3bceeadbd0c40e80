#include "config_watch/inotify.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/error.hpp"
#include "core/log.hpp"

namespace kivo::config_watch {

static_assert(kEventMask == (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE));
static_assert(kQueueOverflow == IN_Q_OVERFLOW);
static_assert(kDirectorySelfMask == (IN_DELETE_SELF | IN_MOVE_SELF));

void notify_for_events(std::span<const std::byte> buffer, const PingFn& ping, std::string_view watched_name) {
    constexpr std::size_t header = sizeof(struct inotify_event);
    static_assert(header == 16);
    std::size_t offset = 0;
    while (buffer.size() - offset >= header) {
        struct inotify_event ev;
        std::memcpy(&ev, buffer.data() + offset, header);
        std::size_t name_start = offset + header;
        if (ev.len > buffer.size() - name_start) {
            log::warn(kLogTarget, "settings_watcher_received_malformed_event");
            return;
        }
        bool matches = false;
        if (ev.mask & kQueueOverflow) {
            matches = true;
        } else if (ev.mask & kEventMask) {
            auto raw = reinterpret_cast<const char*>(buffer.data() + name_start);
            std::string_view name(raw, ev.len);
            name = name.substr(0, name.find('\0'));
            matches = name == watched_name;
        }
        if (matches && ping() == PingResult::closed) return;
        offset = name_start + ev.len;
    }
}

WatchTarget split_watch_path(const std::filesystem::path& path) {
    // The final component must be a real name: not "/", ".", ".." or empty.
    // Trailing separators and "." components do not count as components.
    std::vector<std::string> parts;
    bool absolute = path.has_root_directory();
    for (const auto& element : path.relative_path()) {
        const std::string& s = element.native();
        if (s.empty() || s == ".") continue;
        parts.push_back(s);
    }
    if (parts.empty() || parts.back() == "..") throw Error("configuration filename is unavailable");
    WatchTarget out;
    out.name = parts.back();
    parts.pop_back();
    std::string dir = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) dir += '/';
        dir += parts[i];
    }
    // A bare relative name lives in the working directory.
    out.directory = dir.empty() ? "." : dir;
    if (out.directory.find('\0') != std::string::npos)
        throw system_error("settings watcher directory contains a NUL byte", EINVAL);
    return out;
}

UniqueFd open_watch(const WatchTarget& target) {
    UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd) throw system_error("could not initialize settings watcher", errno);
    if (::inotify_add_watch(fd.get(), target.directory.c_str(), kEventMask | kDirectorySelfMask) < 0)
        throw system_error("could not watch settings directory", errno);
    return fd;
}

namespace {

constexpr std::uint32_t kAncestorMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool missing(int error) { return error == ENOENT || error == ENOTDIR; }

}  // namespace

DirectoryWatch::DirectoryWatch(int fd, std::string directory) : fd_(fd), directory_(std::move(directory)) {
    // Adding the same watch again only tells its number.
    directory_wd_ = ::inotify_add_watch(fd_, directory_.c_str(), kEventMask | kDirectorySelfMask);
    if (directory_wd_ < 0) lost_ = true;
}

void DirectoryWatch::note(std::span<const std::byte> buffer) {
    constexpr std::size_t header = sizeof(struct inotify_event);
    for (std::size_t offset = 0; buffer.size() - offset >= header;) {
        struct inotify_event ev;
        std::memcpy(&ev, buffer.data() + offset, header);
        if (ev.mask & IN_Q_OVERFLOW) lost_ = true;  // events were lost: look again
        if (ev.wd == directory_wd_ && (ev.mask & (IN_IGNORED | kDirectorySelfMask))) lost_ = true;
        if (ev.wd == ancestor_wd_ && ev.wd >= 0) lost_ = true;  // something appeared (or the ancestor went)
        if (ev.len > buffer.size() - offset - header) return;
        offset += header + ev.len;
    }
}

DirectoryWatch::Rewatch DirectoryWatch::rewatch() {
    lost_ = false;
    // A directory moved away keeps its watch: drop it, it watches the wrong place.
    auto old = directory_wd_;
    if (ancestor_wd_ >= 0) ::inotify_rm_watch(fd_, ancestor_wd_);
    ancestor_wd_ = -1;
    auto watch_directory = [this] {
        return ::inotify_add_watch(fd_, directory_.c_str(), kEventMask | kDirectorySelfMask);
    };
    int wd = watch_directory();
    if (wd < 0 && !missing(errno)) {
        error_ = errno;
        return Rewatch::failed;
    }
    if (wd < 0) {
        if (old >= 0) ::inotify_rm_watch(fd_, old);
        directory_wd_ = -1;
        std::filesystem::path ancestor = std::filesystem::path(directory_).parent_path();
        for (;;) {
            if (ancestor.empty()) ancestor = ".";
            ancestor_wd_ = ::inotify_add_watch(fd_, ancestor.c_str(), kAncestorMask);
            if (ancestor_wd_ >= 0) break;
            if (!missing(errno) || ancestor == ancestor.root_path() || ancestor == ".") {
                error_ = errno;
                return Rewatch::failed;
            }
            ancestor = ancestor.parent_path();
        }
        // The directory may have appeared before its ancestor was watched.
        wd = watch_directory();
        if (wd < 0) return Rewatch::waiting;
        ::inotify_rm_watch(fd_, ancestor_wd_);
        ancestor_wd_ = -1;
    } else if (old >= 0 && old != wd) {
        ::inotify_rm_watch(fd_, old);
    }
    directory_wd_ = wd;
    return Rewatch::watching;
}

DrainResult drain_events(int fd, std::vector<std::byte>& buffer, const PingFn& ping, std::string_view watched_name,
                         const std::function<void(std::span<const std::byte>)>& also) {
    while (true) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n > 0) {
            std::span<const std::byte> read(buffer.data(), static_cast<std::size_t>(n));
            notify_for_events(read, ping, watched_name);
            if (also) also(read);
            continue;
        }
        if (n == 0) return {DrainResult::end_of_file};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {DrainResult::would_block};
        return {DrainResult::failed, errno};
    }
}

void log_stop(const DrainResult& result) {
    if (result.kind == DrainResult::end_of_file)
        log::warn(kLogTarget, "settings_watcher_stopped_manual_reload_required");
    else if (result.kind == DrainResult::failed)
        log::warn(kLogTarget, "settings_watcher_stopped_manual_reload_required",
                  {{"error", std::string(std::strerror(result.error))}});
}

void log_stop_wait_failed(const std::string& error) {
    log::warn(kLogTarget, "settings_watcher_stopped_manual_reload_required", {{"error", error}});
}

}  // namespace kivo::config_watch
