#pragma once
// A desktop for running voice actions: the hyprctl and gio stand-ins, two
// extensions (the extension stand-in linked as notes-tool, which takes its
// arguments as JSON, and as plain-tool, which takes none), two installed
// applications, and plans resolved against a catalog of exactly these.

#include <signal.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "execution/catalog.hpp"
#include "execution/plan.hpp"
#include "execution/process.hpp"
#include "execution/resolution.hpp"
#include "stand-ins/stand_ins.hpp"
#include "support/support.hpp"
#include "support/test_runtime.hpp"

namespace kivo::execution {

namespace fs = std::filesystem;

inline runtime::Runtime& run_runtime() { return test::shared_runtime<2>(); }

template <class T>
T block_on(runtime::Awaitable<T> work) {
    return run_runtime().block_on(std::move(work));
}

// The message of the kivo::Error that `work` throws, or "(no error)".
template <class T>
std::string error_of(runtime::Awaitable<T> work) {
    return test::error_of(run_runtime(), std::move(work));
}

struct Flag {
    std::shared_ptr<std::atomic<bool>> raised = std::make_shared<std::atomic<bool>>(false);
    CancelFlag get() const { return raised; }
    void raise() const { raised->store(true); }
};

// Whether process `pid` still runs (a zombie nobody reaped counts as gone).
inline bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

// Kills a process a test left running on purpose.
struct KillAtEnd {
    pid_t pid = -1;
    ~KillAtEnd() {
        if (pid > 0) ::kill(pid, SIGKILL);
    }
};

class RunDesk {
public:
    RunDesk() {
        notes = desktop.add_as("extension", "notes-tool");
        plain = desktop.add_as("extension", "plain-tool");
        editor_file = home.home() / "apps" / "editor.desktop";
        test::write_file(editor_file, "[Desktop Entry]\nType=Application\nName=Editor\nStartupWMClass=Editor\n");
        catalog.apps = {
            AppEntry{.id = "editor.desktop",
                     .name = "Editor",
                     .desktop_file = editor_file.string(),
                     .startup_wm_class = "Editor"},
            AppEntry{.id = "mail.desktop",
                     .name = "Mail",
                     .desktop_file = (home.home() / "apps" / "mail.desktop").string(),
                     .webapp = WebAppTarget{"mail.example.org", "/"}},
        };
        catalog.extensions = {
            ExtensionEntry{.name = "notes",
                           .description = "Files a note",
                           .parameters = Json::parse(R"({"type": "object", "additionalProperties": false,
                               "required": ["heading", "text"],
                               "properties": {"heading": {"type": "string"}, "text": {"type": "string"}}})"),
                           .argv = {notes.string()},
                           .stdin_json = true},
            ExtensionEntry{.name = "plain",
                           .description = "Does one thing",
                           .parameters = Json::parse(R"({"type": "object", "properties": {}, "additionalProperties": false})"),
                           .argv = {plain.string(), "--quietly"}},
        };
        catalog.paths = {.gio = (desktop.bin_dir() / "gio").string(),
                         .hyprctl = (desktop.bin_dir() / "hyprctl").string()};
        catalog.catalog = catalog_value(catalog.apps, catalog.extensions, catalog.paths);
    }

    // A plan of these calls (tool name, arguments), resolved as planning does.
    Plan plan(const std::vector<std::pair<std::string, Json>>& calls, std::string summary = "Done") const {
        Json tool_calls = Json::array();
        for (const auto& [name, arguments] : calls)
            tool_calls.push_back(Json{{"function", {{"name", name}, {"arguments", arguments.dump()}}}});
        Plan p;
        p.summary = std::move(summary);
        p.catalog_snapshot = catalog.catalog;
        p.calls = parse_calls(tool_calls, catalog);
        return p;
    }

    static Json shell(std::string command) { return Json{{"command", std::move(command)}}; }

    test::TempHome home;
    test::StandIns desktop{{"hyprctl", "gio"}};
    fs::path notes, plain, editor_file;
    CatalogData catalog;
};

}  // namespace kivo::execution
