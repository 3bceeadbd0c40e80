#pragma once
// The web interface's files, compiled into the executable: the daemon needs
// nothing on disk to serve its pages, and the pages always match the daemon
// that serves them.

#include <optional>
#include <string_view>

namespace kivo::daemon::assets {

struct File {
    std::string_view bytes;
    std::string_view media_type;
};

// Exact, case-sensitive lookup of a relative path ("index.html",
// "assets/…"). Nothing is normalised: "./x", "a//b" or ".." find nothing.
std::optional<File> get(std::string_view path);

// The Caps Lock shortcut guide served at /hyper-guide (Markdown).
std::string_view hyper_guide();

}  // namespace kivo::daemon::assets
