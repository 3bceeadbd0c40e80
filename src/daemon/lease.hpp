#pragma once
// The single-instance lease on <runtime dir>/daemon.lock.

#include <filesystem>

#include "core/file_lock.hpp"

namespace kivo::daemon {

class RuntimeLease {
public:
    // Opens (creating at 0600, never truncating, never following a symbolic
    // link) and flocks daemon.lock: 25 non-blocking attempts 1 ms apart.
    // Throws "Could not open daemon lock" (cause: the system error) or
    // "Kivo is already running (runtime directory is locked)".
    static RuntimeLease acquire(const std::filesystem::path& runtime_dir);

    RuntimeLease(RuntimeLease&&) noexcept = default;
    RuntimeLease& operator=(RuntimeLease&&) noexcept;
    // Removes kivo.sock and port (errors ignored), then releases the lock.
    ~RuntimeLease();

    const std::filesystem::path& runtime_dir() const { return runtime_dir_; }

private:
    RuntimeLease(std::filesystem::path dir, FileLock lock) : runtime_dir_(std::move(dir)), lock_(std::move(lock)) {}
    void release() noexcept;
    std::filesystem::path runtime_dir_;
    FileLock lock_;
};

}  // namespace kivo::daemon
