#include "doctor/report.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/recorder_command.hpp"
#include "config/settings.hpp"
#include "core/build_info.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "credentials/keys.hpp"
#include "desktop/process.hpp"

namespace kivo::doctor {

namespace {

constexpr const char* kSonioxKey = "Soniox key";
constexpr const char* kCerebrasKey = "Cerebras key";

struct ProgramCheck {
    const char* name;
    bool required;
    const char* detail;
};

constexpr const char* kRecorder = "pw-record";
constexpr const char* kClipboard = "wl-copy";

constexpr ProgramCheck kPrograms[] = {
    {"pw-record", true, "PipeWire audio capture"},
    {"hyprctl", true, "Hyprland controls and focused delivery"},
    {"wl-copy", true, "Wayland clipboard delivery"},
    {"omarchy", true, "Settings and correction windows"},
    {"quickshell", false, "Optional recording overlay"},
    {"pactl", false, "Optional microphone enumeration"},
};

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
}

bool compute_ready(const std::vector<Check>& checks) {
    for (const auto& c : checks)
        if (c.required && !c.ok) return false;
    return true;
}

const char* status_word(const Check& check) {
    if (check.ok) return "OK";
    return check.required ? "MISSING" : "OPTIONAL";
}

// A program found on PATH is asked about its options: this long at most, and
// this much of its answer is read.
constexpr auto kProbeLimit = std::chrono::seconds(2);
constexpr std::size_t kProbeOutput = 64 * 1024;

std::optional<desktop::RunResult> probe(const std::filesystem::path& program, std::vector<std::string> args) {
    args.insert(args.begin(), program.string());
    desktop::RunOptions options;
    options.timeout = kProbeLimit;
    options.output_cap = kProbeOutput;
    try {
        return desktop::run_blocking(args, options);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Whether pw-record's help offers every option the capture passes it; the
// detail says what to do when it does not. Debian 12's pw-record (PipeWire
// 0.3.65) has no --raw, and every capture then fails with nothing but "PipeWire
// recorder exited".
Check recorder_check(const ProgramCheck& row, const std::filesystem::path& program) {
    Check check{row.name, row.detail, false, row.required};
    auto help = probe(program, {"--help"});
    if (!help || help->timed_out) {
        check.detail = std::string(row.detail) + "; `pw-record --help` did not answer, so its options could not be "
                       "checked: repair or reinstall PipeWire's pw-record";
        return check;
    }
    auto missing = options_missing_from_help(help->out + "\n" + help->err, audio::recorder_command("source"));
    if (missing.empty()) {
        check.ok = true;
        return check;
    }
    std::string names;
    for (const auto& option : missing) names += (names.empty() ? "" : ", ") + option;
    check.detail = std::string(row.detail) + "; the installed pw-record does not offer " + names +
                   ", which Kivo records with: install a newer PipeWire whose pw-record --help lists " + names;
    return check;
}

// Private paste marks the copy with wl-copy --sensitive, which wl-clipboard
// offers from 2.3 on. Asked with --version behind it, a wl-copy parses its
// options and exits without touching the clipboard: success means it took
// --sensitive.
Check clipboard_check(const ProgramCheck& row, const std::filesystem::path& program, bool private_paste) {
    Check check{row.name, row.detail, true, row.required};
    if (!private_paste) return check;
    auto answer = probe(program, {"--sensitive", "--version"});
    if (answer && answer->success()) return check;
    check.ok = false;
    check.detail = std::string(row.detail) +
                   "; this wl-copy does not support --sensitive, which private paste needs: install wl-clipboard "
                   "2.3 or newer, or turn private paste off (private_clipboard_enabled in settings.json)";
    return check;
}

}  // namespace

std::vector<std::string> options_missing_from_help(std::string_view help, const std::vector<std::string>& argv) {
    auto option_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    };
    auto listed = [&](std::string_view option) {
        for (auto at = help.find(option); at != std::string_view::npos; at = help.find(option, at + 1)) {
            bool starts = at == 0 || !option_char(help[at - 1]);
            bool ends = at + option.size() == help.size() || !option_char(help[at + option.size()]);
            if (starts && ends) return true;
        }
        return false;
    };
    std::vector<std::string> missing;
    for (const auto& word : argv)
        if (word.size() > 2 && word.starts_with("--") && !listed(word)) missing.push_back(word);
    return missing;
}

Report Report::inspect(const config::Paths& paths) {
    Report report;
    report.version = build_info::kVersion;
    report.build = build_info::kBuild;

    // Read first: the clipboard check depends on private paste. Unreadable
    // settings fail their own check; the clipboard is checked for the defaults.
    std::optional<config::Settings> settings;
    try {
        settings = config::Settings::inspect(paths);
    } catch (const std::exception&) {
    }
    const bool settings_ok = settings.has_value();
    const bool private_paste = settings ? settings->private_clipboard_enabled
                                        : config::Settings::defaults().private_clipboard_enabled;

    const auto path_value = env("PATH");
    for (const auto& p : kPrograms) {
        auto found = desktop::find_program(p.name, path_value);
        if (found && p.name == std::string_view(kRecorder))
            report.checks.push_back(recorder_check(p, *found));
        else if (found && p.name == std::string_view(kClipboard))
            report.checks.push_back(clipboard_check(p, *found, private_paste));
        else
            report.checks.push_back({p.name, p.detail, found.has_value(), p.required});
    }

    report.checks.push_back({"Wayland session", "Run Kivo inside an Omarchy/Hyprland desktop session",
                             env("WAYLAND_DISPLAY").has_value(), true});

    report.checks.push_back({"Settings",
                             settings_ok ? "Valid settings or first-run defaults; no files changed"
                                         : "Invalid settings.json; correct it before starting Kivo",
                             settings_ok, true});

    std::optional<credentials::Keys> keys;
    try {
        keys = credentials::Keys::load(paths);
    } catch (const std::exception&) {
    }
    if (!keys) {
        report.checks.push_back(
            {"Credential file",
             "Unreadable, invalid, or shared key file; use a valid dotenv file owned by you with mode 600", false,
             true});
    } else {
        report.checks.push_back(
            {kCerebrasKey, "Optional; LLM features are unavailable without Cerebras", keys->cerebras.has_value(),
             false});
        report.checks.push_back({kSonioxKey,
                                 "Your own Soniox API key is required; provider access and quota are not tested",
                                 keys->soniox.has_value(), true});
    }

    report.ready = compute_ready(report.checks);
    return report;
}

void Report::allow_missing_keys() {
    for (auto& c : checks)
        if (c.name == kSonioxKey || c.name == kCerebrasKey) c.required = false;
    ready = compute_ready(checks);
}

std::string Report::text() const {
    std::string out = "Kivo " + version + " (" + build + ")\n";
    for (const auto& c : checks) {
        std::string word = status_word(c);
        word.resize(8, ' ');
        out += word + " " + c.name + " \xE2\x80\x94 " + c.detail + "\n";
    }
    return out;
}

std::string Report::json() const {
    OrderedJson doc;
    doc["version"] = version;
    doc["build"] = build;
    doc["ready"] = ready;
    doc["checks"] = OrderedJson::array();
    for (const auto& c : checks) {
        OrderedJson item;
        item["name"] = c.name;
        item["ok"] = c.ok;
        item["required"] = c.required;
        item["detail"] = c.detail;
        doc["checks"].push_back(std::move(item));
    }
    return dump_pretty(doc);
}

void doctor_command(bool json, bool allow_missing_keys) {
    const config::Paths paths = config::Paths::resolve();
    Report report = Report::inspect(paths);
    if (allow_missing_keys) report.allow_missing_keys();
    write_stdout(json ? report.json() + "\n" : report.text());
    if (!report.ready) throw Error("Complete the required setup checks before starting Kivo");
}

}  // namespace kivo::doctor
