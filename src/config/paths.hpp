#pragma once
// The three private per-user directories and the primitives every module uses
// to create directories and replace whole files privately.

#include <filesystem>
#include <string_view>

namespace kivo::config {

struct Paths {
    std::filesystem::path config_dir;
    std::filesystem::path data_dir;
    std::filesystem::path runtime_dir;

    // Computes the paths from the environment; creates nothing.
    static Paths resolve();
    // resolve(), then ensure_private_dir on config, data and runtime, in that order.
    static Paths discover();
};

// Makes `path` an existing directory of the effective user with mode 0700.
void ensure_private_dir(const std::filesystem::path& path);

// Replaces the file at `path` with exactly `bytes`, mode 0600, atomically.
void atomic_private_write(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kivo::config
