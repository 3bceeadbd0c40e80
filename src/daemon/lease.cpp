#include "daemon/lease.hpp"


namespace kivo::daemon {

RuntimeLease RuntimeLease::acquire(const std::filesystem::path& runtime_dir) {
    auto lock = FileLock::acquire(runtime_dir / "daemon.lock",
                                  {"Could not open daemon lock", "Kivo is already running (runtime directory is locked)"});
    return RuntimeLease(runtime_dir, std::move(lock));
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
    lock_.unlock();
}

}  // namespace kivo::daemon
