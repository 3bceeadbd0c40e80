#include "core/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/error.hpp"

namespace kivo {

FileLock FileLock::acquire(const std::filesystem::path& path, const Texts& texts, const Options& options) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                       options.mode));
    if (!fd) {
        int err = errno;
        if (texts.open_failed.empty()) throw Error(std::strerror(err));
        throw system_error(texts.open_failed, err);
    }
    if (options.check) options.check(fd.get());
    for (int attempt = 1;; ++attempt) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(fd));
        int err = errno;
        if ((err != EWOULDBLOCK && err != EINTR) || attempt >= options.attempts) throw Error(texts.busy);
        if (options.before_wait) options.before_wait(attempt);
        std::this_thread::sleep_for(options.delay);
    }
}

}  // namespace kivo
