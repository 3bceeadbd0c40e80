#pragma once
// The desktop entries of one application directory: which files there are,
// the id each one names, and what one file says about its application.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "execution/catalog.hpp"

namespace kivo::execution::desktop_files {

// A directory this deep is not listed: the root (depth 0) and six levels of
// subdirectories are searched, and a loop of links ends here too.
inline constexpr int kMaxDepth = 7;

struct Pair {
    std::filesystem::path path;
    std::string id;  // the path below the root, its UTF-8 components joined by "-"
};

// Appends the desktop files below `dir` (`root` itself at depth 0) in
// directory-listing order, descending into directories (links followed).
// What cannot be listed or inspected is skipped.
void visit(const std::filesystem::path& root, const std::filesystem::path& dir, int depth, std::vector<Pair>& out);

// The desktop files of one application directory, ordered by id in byte
// order; equal ids keep their listing order.
std::vector<Pair> ordered(const std::filesystem::path& root);

}  // namespace kivo::execution::desktop_files

namespace kivo::execution {

// What one desktop file decides for its id: the application, or nothing when
// the file is not a visible application entry (Type other than Application,
// Hidden or NoDisplay true in any case). `text` is the file's UTF-8 content;
// only its "[Desktop Entry]" group counts.
std::optional<AppEntry> read_desktop_entry(std::string_view text, std::string id, const std::filesystem::path& path);

// The site that an Exec line opens through Omarchy's web-app launcher
// ("…/omarchy-launch-webapp https://host/path"), or nothing.
std::optional<WebAppTarget> webapp_target(std::string_view exec);

}  // namespace kivo::execution
