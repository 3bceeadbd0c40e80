#pragma once
// The three private per-user directories and the primitives every module uses
// to create directories and replace whole files privately.

#include <cstddef>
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

// Makes `path` an existing directory of the effective user with mode 0700:
// creates it (and missing ancestors) when needed, refuses a symbolic link or a
// directory of another owner, and tightens an existing one.
void ensure_private_dir(const std::filesystem::path& path);

// Replaces the file at `path` with exactly `bytes`, mode 0600, atomically:
// a temporary `.<name>.<uuid>.tmp` beside it is written, synced and renamed
// over it; on failure the target is unchanged.
//
// When the parent is Kivo's config, data or runtime directory, or lies inside
// one of them, it gets the full ensure_private_dir treatment. Any other parent
// (a key file named by KIVO_KEYS_FILE, the compositor's config directory) is
// created with mode 0700 when missing and otherwise left as it is.
void atomic_private_write(const std::filesystem::path& path, std::string_view bytes);

// Whether `name` is one of atomic_private_write's temporary names,
// ".<target>.<uuid>.tmp", and, when `target` is not empty, one made for that
// target's name.
bool is_private_write_leftover(std::string_view name, std::string_view target = {});

// A write killed before its rename leaves its temporary file (the whole new
// content, keys included) behind for good. Removes such leftovers from `dir`
// - regular files of the effective user named as is_private_write_leftover
// says (of `target` only, when given), never a link - and returns how many.
// Errors are ignored: a leftover that stays is no worse than before. Call it
// only while no other writer can be at work in `dir`.
std::size_t remove_private_write_leftovers(const std::filesystem::path& dir, std::string_view target = {});

}  // namespace kivo::config
