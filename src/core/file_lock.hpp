#pragma once
// Cross-process exclusion through a lock file: an exclusive advisory flock,
// tried without blocking a bounded number of times. The one implementation
// behind every lock file of the config and runtime directories.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "core/fd.hpp"

namespace kivo {

class FileLock {
public:
    // The two refusals. `open_failed` gets the system's error as its cause;
    // when empty, the system's error text is the message itself.
    struct Texts {
        std::string open_failed;
        std::string busy;
    };

    struct Options {
        // Permission bits of a lock file created now, before the umask.
        mode_t mode = 0600;
        int attempts = 25;
        std::chrono::milliseconds delay{1};
        // Called with the opened file before the first attempt; throws to refuse it.
        std::function<void(int fd)> check;
        // Called before each wait between attempts (tests release a competing
        // holder at a known point).
        std::function<void(int failed_attempts)> before_wait;
    };

    // Opens `path` for writing (created when missing, never truncated, never
    // through a symbolic link, close-on-exec, without blocking on a FIFO) and
    // takes an exclusive flock. While another holder has it, tries again after
    // `delay`, `attempts` times in all; then, or on any other flock failure,
    // throws kivo::Error `texts.busy`.
    static FileLock acquire(const std::filesystem::path& path, const Texts& texts, const Options& options);
    static FileLock acquire(const std::filesystem::path& path, const Texts& texts) {
        return acquire(path, texts, Options{});
    }

    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&&) noexcept = default;

    // False once moved from or unlocked.
    explicit operator bool() const noexcept { return static_cast<bool>(fd_); }
    // Closing the file releases the lock; the file stays.
    void unlock() noexcept { fd_.reset(); }

private:
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace kivo
