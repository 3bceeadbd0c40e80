// What every voice action waits for before its planning request leaves: the
// configured catalog of 300 desktop entries and 5 extension manifests
// (`configured_catalog`: listing, reading, parsing, checking, resolving the
// programs, the document), its restriction to an instruction that opens no
// application, and the request body as sent (built and written compactly).
//
// Baseline, measured in the same run on the same files: listing the
// directories and reading every one of those files whole, the least any
// catalog has to do. Prints p50 and p95 in milliseconds.
//
// KIVO_BENCH_CALLS=<n> changes the number of timed calls per figure (default 50).

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/user_file.hpp"
#include "execution/catalog.hpp"
#include "execution/planning_request.hpp"
#include "timing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kivo;
using bench::Figures;
using bench::measure;

constexpr int kDesktopFiles = 300;
constexpr int kManifests = 5;

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// About the size and shape of a distribution's entry: a main group with
// translated names and comments, and an action group.
std::string desktop_entry(int i) {
    std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Application " + std::to_string(i) + "\n";
    for (const char* lang : {"de", "fr", "es", "it", "pt_BR", "ru", "ja", "zh_CN", "nl", "pl", "sv", "cs"}) {
        text += "Name[" + std::string(lang) + "]=Anwendung " + std::to_string(i) + "\n";
        text += "Comment[" + std::string(lang) + "]=Ein Programm, das etwas Nützliches für den Benutzer tut\n";
    }
    text += "Comment=A program that does something useful for the user\n";
    if (i % 6 == 0)
        text += "Exec=/usr/bin/omarchy-launch-webapp https://app" + std::to_string(i) + ".Example.com/inbox\n";
    else
        text += "Exec=/usr/bin/app" + std::to_string(i) + " %U\n";
    text += "Icon=app" + std::to_string(i) + "\nTerminal=false\nCategories=Utility;Office;\n";
    text += "StartupWMClass=App" + std::to_string(i) + "\nMimeType=text/plain;text/html;\n";
    if (i % 10 == 0) text += "NoDisplay=true\n";
    text += "Actions=new-window;\n\n[Desktop Action new-window]\nName=New Window\nExec=/usr/bin/app --new\n";
    return text;
}

std::string manifest(int i) {
    return R"({"_comment": "A local tool", "name": "tool_)" + std::to_string(i) +
           R"(", "description": "Files a task in the project tracker with a short heading and a longer text.",
  "argv": ["tool)" + std::to_string(i) + R"(", "--json"], "stdin_json": true,
  "parameters": {"type": "object", "additionalProperties": false, "required": ["heading"],
    "properties": {"heading": {"type": "string"}, "text": {"type": "string"},
                   "priority": {"type": "integer", "enum": [1, 2, 3]}}}})";
}

// The baseline: every directory listed, every file read whole.
std::size_t list_and_read(const std::vector<fs::path>& roots) {
    std::size_t bytes = 0;
    for (const auto& root : roots) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            if (!it->is_regular_file()) continue;
            bytes += read_user_file(it->path(), kMaxReadFileBytes).bytes.size();
        }
    }
    return bytes;
}

void print(const char* what, Figures f, Figures base) {
    std::printf("%-16s p50 %7.3f ms   p95 %7.3f ms   | baseline p50 %7.3f ms   p95 %7.3f ms   (x%.1f at p95)\n", what,
                f.p50, f.p95, base.p50, base.p95, base.p95 > 0 ? f.p95 / base.p95 : 0.0);
}

void print_alone(const char* what, Figures f) {
    std::printf("%-16s p50 %7.3f ms   p95 %7.3f ms\n", what, f.p50, f.p95);
}

}  // namespace

int main() {
    const int calls = bench::calls_from_env(50);
    char tmpl[] = "/tmp/kivo-bench-execution-catalog-XXXXXX";
    const fs::path root = ::mkdtemp(tmpl);
    const fs::path user_apps = root / "data" / "applications";
    const fs::path system_apps = root / "share" / "applications";
    const fs::path config_dir = root / "config";
    const fs::path bin = root / "bin";

    // A sixth of the entries in the user's directory (web apps and
    // overrides), the rest system-wide, some below a vendor subdirectory.
    for (int i = 0; i < kDesktopFiles; ++i) {
        const auto dir = i < kDesktopFiles / 6 ? user_apps : (i % 5 == 0 ? system_apps / "kde" : system_apps);
        write(dir / ("org.example.App" + std::to_string(i) + ".desktop"), desktop_entry(i));
    }
    for (int i = 0; i < kManifests; ++i) write(config_dir / "tools.d" / ("tool" + std::to_string(i) + ".json"), manifest(i));
    for (std::string program : {"gio", "hyprctl", "tool0", "tool1", "tool2", "tool3", "tool4"}) {
        write(bin / program, "#!/bin/sh\n");
        fs::permissions(bin / program, fs::perms::owner_all);
    }
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root / "share").c_str(), 1);
    ::setenv("PATH", ("/nonexistent:" + bin.string()).c_str(), 1);

    const auto settings = config::Settings::defaults();
    const auto catalog = execution::configured_catalog(config_dir, settings);
    std::printf("%d desktop files, %d manifests: %zu applications, %zu extensions, catalog document %zu bytes\n",
                kDesktopFiles, kManifests, catalog.apps.size(), catalog.extensions.size(),
                dump_compact(catalog.catalog).size());

    const std::vector<fs::path> roots = {user_apps, system_apps, config_dir / "tools.d"};
    const auto baseline = measure(calls, [&] { (void)list_and_read(roots); });
    print("catalog", measure(calls, [&] { (void)execution::configured_catalog(config_dir, settings); }), baseline);

    // The restriction works in place: each call gets a copy made beforehand.
    std::vector<execution::CatalogData> copies(static_cast<std::size_t>(calls) + 1, catalog);
    std::size_t next = 0;
    print_alone("restriction", measure(calls, [&] { execution::restrict_app_catalog(copies[next++], false); }));

    auto restricted = catalog;
    execution::restrict_app_catalog(restricted, false);
    print_alone("request body", measure(calls, [&] {
                    (void)dump_compact(execution::planning_request(settings, "add milk to the list", restricted));
                }));
    print_alone("body, opening", measure(calls, [&] {
                    (void)dump_compact(execution::planning_request(settings, "open Application 7", catalog));
                }));
    print("all three", measure(calls, [&] {
              auto data = execution::configured_catalog(config_dir, settings);
              execution::restrict_app_catalog(data, execution::wants_app_opening("open Application 7"));
              (void)dump_compact(execution::planning_request(settings, "open Application 7", data));
          }), baseline);

    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
