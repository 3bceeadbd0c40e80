#include "daemon/lease.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/error.hpp"

namespace kivo::daemon::runtime {

namespace {
constexpr int kLockAttempts = 25;
constexpr auto kLockPause = std::chrono::milliseconds(1);
}  // namespace

RuntimeLease RuntimeLease::acquire(const std::filesystem::path& runtime_dir) {
    auto lock_path = runtime_dir / "daemon.lock";
    int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw system_error("Could not open daemon lock", errno);
    UniqueFd lock(fd);
    for (int attempt = 1;; ++attempt) {
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return RuntimeLease(runtime_dir, std::move(lock));
        int err = errno;
        bool retryable = err == EWOULDBLOCK || err == EINTR;
        if (!retryable || attempt == kLockAttempts)
            throw Error("Kivo is already running (runtime directory is locked)");
        std::this_thread::sleep_for(kLockPause);
    }
}

RuntimeLease& RuntimeLease::operator=(RuntimeLease&& o) noexcept {
    if (this != &o) {
        release();
        runtime_dir_ = std::move(o.runtime_dir_);
        lock_ = std::move(o.lock_);
    }
    return *this;
}

RuntimeLease::~RuntimeLease() { release(); }

void RuntimeLease::release() noexcept {
    if (!lock_) return;
    std::error_code ignored;
    std::filesystem::remove(runtime_dir_ / "kivo.sock", ignored);
    std::filesystem::remove(runtime_dir_ / "port", ignored);
    lock_.reset();
}

}  // namespace kivo::daemon::runtime
