#pragma once
// The catalog of what a voice action may use: the desktop applications
// installed for the user, the extension tools of `tools.d`, the three
// built-in tools and the two programs they run (`gio`, `hyprctl`).
//
// It is built afresh from the file system on every use, by plain blocking
// code without locks or state: a new manifest or application counts on the
// next request. Every path it holds is valid UTF-8 text (an application or
// program whose path is not is left out), so the catalog document can carry
// them all and a resolved call names exactly the file the catalog found.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "core/json.hpp"

namespace kivo::execution {

// The compact catalog document as loaded (every built-in, every extension)
// is at most this long: "execution catalog is too large".
inline constexpr std::size_t kMaxCatalogBytes = 524'288;

inline constexpr std::string_view kLaunchApp = "launch_app";
inline constexpr std::string_view kOpenUrl = "open_url";
inline constexpr std::string_view kShell = "shell";
// The note-capture tool, an extension that a setting of its own switches off.
inline constexpr std::string_view kCaptureNote = "capture_note";

// The site a web-app entry opens: the host in lower case, the URL path ("/"
// for a bare host).
struct WebAppTarget {
    std::string host;
    std::string path;

    Json to_json() const;
    bool operator==(const WebAppTarget&) const = default;
};

struct AppEntry {
    std::string id;            // desktop-file id: kde-org.example.App.desktop
    std::string name;          // Name, else the file name without ".desktop"
    std::string desktop_file;  // the file that defined the entry
    std::optional<std::string> startup_wm_class;
    std::optional<WebAppTarget> webapp;

    // {"desktop_file", "id", "name", "startup_wm_class", "webapp"}, null
    // where absent.
    Json to_json() const;
    bool operator==(const AppEntry&) const = default;
};

struct ExtensionEntry {
    std::string name;
    std::string description;
    Json parameters;                // the checked schema object
    std::vector<std::string> argv;  // argv[0] resolved to an absolute path
    bool stdin_json = false;

    // {"argv", "description", "name", "parameters", "stdin_json"}.
    Json to_json() const;
    bool operator==(const ExtensionEntry&) const = default;
};

struct ToolPaths {
    std::optional<std::string> gio;
    std::optional<std::string> hyprctl;
};

// What one voice action may use. `catalog` is the document that is shown and
// stored with a plan; the typed lists are what tool calls resolve against.
// The two always describe the same catalog: change them together.
struct CatalogData {
    std::vector<AppEntry> apps;  // ascending id
    std::vector<ExtensionEntry> extensions;  // manifest file-name order
    ToolPaths paths;
    Json catalog;
};

// The application directories, in the order in which they decide an id:
// $XDG_DATA_HOME/applications (else ~/.local/share/applications), then
// <entry>/applications for each entry of $XDG_DATA_DIRS (else
// /usr/local/share and /usr/share, also when it is empty). As for Kivo's own
// directories, only absolute values count: a relative one would make the
// catalog depend on the working directory.
std::vector<std::filesystem::path> application_dirs();

// The catalog with every built-in and every extension of
// `config_dir`/tools.d. Throws kivo::Error with the first manifest's failure
// (the whole catalog fails with it) or "execution catalog is too large".
CatalogData load_catalog(const std::filesystem::path& config_dir);

// load_catalog narrowed by the settings: "capture_note" dropped while notes
// are off, "builtins" ["launch_app", "open_url"] while the desktop tools are
// on plus "shell" while the shell is on, no extension while voice actions are
// off. Applications are kept: the planning request drops them when the
// instruction does not ask to open one.
CatalogData configured_catalog(const std::filesystem::path& config_dir, const config::Settings& settings);

// The document of configured_catalog: what `kivo execution-catalog` prints
// and the catalog route serves.
Json configured_tools(const std::filesystem::path& config_dir, const config::Settings& settings);

// {"applications", "builtins": ["launch_app", "open_url", "shell"],
// "extensions", "runtime": {"gio", "hyprctl"}, "version": 1}.
Json catalog_value(const std::vector<AppEntry>& apps, const std::vector<ExtensionEntry>& extensions,
                   const ToolPaths& paths);

// An executable program: an absolute `name` when it is a regular file (a link
// followed) with an execute bit, else, for a name without a slash, the first
// such <entry>/<name> of the absolute entries of $PATH. Nothing without PATH,
// and nothing for a relative name with a slash.
std::optional<std::filesystem::path> resolve_program(std::string_view name);

}  // namespace kivo::execution
