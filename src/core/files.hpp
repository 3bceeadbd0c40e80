#pragma once
// Whole-file reads.

#include <filesystem>
#include <string>

namespace kivo {

// The file's bytes. Throws kivo::Error whose message is the system's reason
// ("No such file or directory", "Is a directory", ...).
std::string read_file(const std::filesystem::path& path);

}  // namespace kivo
