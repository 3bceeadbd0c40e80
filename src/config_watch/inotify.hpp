#pragma once
// The synchronous core of the settings and key file watchers: setting up an
// inotify watch on the file's directory, decoding event buffers into pings,
// and draining a readable descriptor. No waiting happens here; the watch loop
// in watcher.hpp waits for readiness on the runtime.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/fd.hpp"

namespace kivo::config_watch {

// IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE
inline constexpr std::uint32_t kEventMask = 0x3ce;
// Added to the directory's watch, never matched against names: the directory
// itself was deleted or moved away (IN_DELETE_SELF | IN_MOVE_SELF).
inline constexpr std::uint32_t kDirectorySelfMask = 0xc00;
inline constexpr std::uint32_t kQueueOverflow = 0x4000;
inline constexpr std::size_t kReadBufferSize = 16384;
inline constexpr const char* kLogTarget = "kivo::config_watch";

// What a non-waiting ping send did.
enum class PingResult { sent, full, closed };
using PingFn = std::function<PingResult()>;

// Turns one read of inotify events into pings: one per queue overflow and one
// per event on `watched_name` with a bit of kEventMask. A full channel drops
// the ping; a closed one ends the walk. A truncated event is logged and ends it.
void notify_for_events(std::span<const std::byte> buffer, const PingFn& ping, std::string_view watched_name);

// The directory to watch and the file name to look for.
struct WatchTarget {
    std::string directory;  // passed to the kernel
    std::string name;       // raw bytes of the final component
};

// Splits the watched path. Throws "configuration filename is unavailable",
// "configuration directory is unavailable" or "settings watcher directory
// contains a NUL byte".
WatchTarget split_watch_path(const std::filesystem::path& path);

// A non-blocking, close-on-exec inotify descriptor watching target.directory
// with kEventMask. Throws "could not initialize settings watcher" or "could
// not watch settings directory", with the system error as cause.
UniqueFd open_watch(const WatchTarget& target);

// Keeps the watch on the directory of the watched file alive. The kernel drops
// a directory's watch when the directory is deleted; one that is moved away
// takes its watch along. Either way the watcher would go deaf without a word,
// and an edit of a re-created directory would never be seen. While the
// directory is missing, its nearest existing ancestor is watched instead, and
// the directory is watched again as soon as it reappears.
class DirectoryWatch {
public:
    // `fd` was set up by open_watch for `directory`.
    DirectoryWatch(int fd, std::string directory);

    // Looks at one read of events for changes to the watched directories.
    void note(std::span<const std::byte> buffer);
    bool needs_rewatch() const { return lost_; }

    enum class Rewatch { watching, waiting, failed };
    // Watches the directory again, or its nearest existing ancestor while it
    // is missing. `watching`: the directory is watched again (a ping is due,
    // since the file may have changed meanwhile); `failed`: see error().
    Rewatch rewatch();
    int error() const { return error_; }

private:
    int fd_;
    std::string directory_;
    int directory_wd_ = -1;
    int ancestor_wd_ = -1;
    bool lost_ = false;
    int error_ = 0;
};

// Reads the descriptor until it would block, feeding every read to
// notify_for_events and to `also` (when given). `buffer` must hold
// kReadBufferSize bytes.
struct DrainResult {
    enum Kind { would_block, end_of_file, failed } kind;
    int error = 0;  // errno when failed
};
DrainResult drain_events(int fd, std::vector<std::byte>& buffer, const PingFn& ping, std::string_view watched_name,
                         const std::function<void(std::span<const std::byte>)>& also = {});

// Logs why a watch loop stopped (never for would_block).
void log_stop(const DrainResult& result);
void log_stop_wait_failed(const std::string& error);

}  // namespace kivo::config_watch
