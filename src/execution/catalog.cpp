#include "execution/catalog.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/unicode.hpp"
#include "core/user_file.hpp"
#include "execution/desktop_files.hpp"
#include "execution/manifests.hpp"

namespace kivo::execution {

namespace fs = std::filesystem;

namespace {

// An environment value that names an absolute directory.
std::optional<fs::path> absolute_dir_from(const char* variable) {
    const char* value = std::getenv(variable);
    if (!value || value[0] != '/') return std::nullopt;
    return fs::path(value);
}

bool is_executable_file(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

// A program's path for the catalog, which holds paths as text: one that is
// not valid UTF-8 counts as not found.
std::optional<std::string> program_text(std::string_view name) {
    auto path = resolve_program(name);
    if (!path || !unicode::is_valid_utf8(path->native())) return std::nullopt;
    return path->native();
}

std::vector<AppEntry> collect_apps() {
    // The first file of an id decides it, also as "no application" (a hidden
    // entry in the user's directory masks the system one).
    std::map<std::string, std::optional<AppEntry>> decided;
    for (const auto& root : application_dirs()) {
        for (auto& pair : desktop_files::ordered(root)) {
            if (decided.contains(pair.id)) continue;
            // An entry whose path cannot be written as text could not be
            // launched by its path: it is left out without deciding its id.
            if (!unicode::is_valid_utf8(pair.path.native())) continue;
            auto file = read_user_file(pair.path, kMaxReadFileBytes);
            if (file.status != UserFileStatus::Ok || !unicode::is_valid_utf8(file.bytes)) continue;
            auto entry = read_desktop_entry(file.bytes, pair.id, pair.path);
            decided.emplace(std::move(pair.id), std::move(entry));
        }
    }
    std::vector<AppEntry> apps;
    for (auto& [id, entry] : decided)
        if (entry) apps.push_back(std::move(*entry));
    return apps;
}

Json path_or_null(const std::optional<std::string>& path) { return path ? Json(*path) : Json(); }

}  // namespace

Json WebAppTarget::to_json() const { return Json{{"host", host}, {"path", path}}; }

Json AppEntry::to_json() const {
    return Json{{"desktop_file", desktop_file},
                {"id", id},
                {"name", name},
                {"startup_wm_class", startup_wm_class ? Json(*startup_wm_class) : Json()},
                {"webapp", webapp ? webapp->to_json() : Json()}};
}

Json ExtensionEntry::to_json() const {
    return Json{{"argv", argv},
                {"description", description},
                {"name", name},
                {"parameters", parameters},
                {"stdin_json", stdin_json}};
}

std::vector<fs::path> application_dirs() {
    std::vector<fs::path> dirs;
    if (auto data_home = absolute_dir_from("XDG_DATA_HOME"))
        dirs.push_back(*data_home / "applications");
    else if (auto home = absolute_dir_from("HOME"))
        dirs.push_back(*home / ".local/share/applications");

    if (const char* data_dirs = std::getenv("XDG_DATA_DIRS"); data_dirs && *data_dirs) {
        std::string_view rest = data_dirs;
        for (;;) {
            const auto colon = rest.find(':');
            const auto entry = rest.substr(0, colon);
            if (entry.starts_with('/')) dirs.push_back(fs::path(entry) / "applications");
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    } else {
        dirs.emplace_back("/usr/local/share/applications");
        dirs.emplace_back("/usr/share/applications");
    }
    return dirs;
}

std::optional<fs::path> resolve_program(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (name.starts_with('/')) {
        fs::path path(name);
        return is_executable_file(path) ? std::optional<fs::path>(path) : std::nullopt;
    }
    // As execvp does, only a bare name is searched: one with a slash in it
    // ("./x", "../../tmp/x") would climb out of the PATH entry it is joined to.
    if (name.find('/') != std::string_view::npos) return std::nullopt;
    const char* search = std::getenv("PATH");
    if (!search) return std::nullopt;
    std::string_view rest = search;
    for (;;) {
        const auto colon = rest.find(':');
        const auto entry = rest.substr(0, colon);
        if (entry.starts_with('/')) {
            fs::path candidate = fs::path(entry) / name;
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

Json catalog_value(const std::vector<AppEntry>& apps, const std::vector<ExtensionEntry>& extensions,
                   const ToolPaths& paths) {
    Json applications = Json::array();
    for (const auto& app : apps) applications.push_back(app.to_json());
    Json tools = Json::array();
    for (const auto& extension : extensions) tools.push_back(extension.to_json());
    return Json{{"version", 1},
                {"applications", std::move(applications)},
                {"extensions", std::move(tools)},
                {"builtins", Json::array({kLaunchApp, kOpenUrl, kShell})},
                {"runtime", {{"gio", path_or_null(paths.gio)}, {"hyprctl", path_or_null(paths.hyprctl)}}}};
}

CatalogData load_catalog(const fs::path& config_dir) {
    CatalogData data;
    data.apps = collect_apps();
    data.extensions = load_extensions(config_dir);
    data.paths.gio = program_text("gio");
    data.paths.hyprctl = program_text("hyprctl");
    data.catalog = catalog_value(data.apps, data.extensions, data.paths);
    if (dump_compact(data.catalog).size() > kMaxCatalogBytes) throw Error("execution catalog is too large");
    return data;
}

CatalogData configured_catalog(const fs::path& config_dir, const config::Settings& settings) {
    CatalogData data = load_catalog(config_dir);
    // The list and the document's array hold the extensions in the same
    // order: drop them from both, so the document need not be built again.
    auto drop_extensions = [&data](auto&& unwanted) {
        auto& list = data.extensions;
        auto& document = data.catalog["extensions"];
        for (std::size_t i = list.size(); i-- > 0;) {
            if (!unwanted(list[i])) continue;
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            document.erase(i);
        }
    };
    if (!settings.execution_notes_enabled)
        drop_extensions([](const ExtensionEntry& e) { return e.name == kCaptureNote; });
    if (!settings.execution_enabled) drop_extensions([](const ExtensionEntry&) { return true; });

    Json builtins = Json::array();
    if (settings.execution_desktop_enabled) {
        builtins.push_back(kLaunchApp);
        builtins.push_back(kOpenUrl);
    }
    if (settings.execution_shell_enabled) builtins.push_back(kShell);
    data.catalog["builtins"] = std::move(builtins);
    return data;
}

Json configured_tools(const fs::path& config_dir, const config::Settings& settings) {
    return configured_catalog(config_dir, settings).catalog;
}

}  // namespace kivo::execution
