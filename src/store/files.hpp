#pragma once
// Whole-file reads for the store (recordings, legacy history files).

#include <filesystem>
#include <string>

namespace kivo::store::files {

// The file's bytes. Throws kivo::Error whose message is the system's reason
// ("No such file or directory", "Is a directory", ...).
std::string read_all(const std::filesystem::path& path);

}  // namespace kivo::store::files
