#include "shortcuts/wrapper.hpp"

#include <map>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/files.hpp"
#include "core/unicode.hpp"
#include "shortcuts/names.hpp"

namespace kivo::shortcuts {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNames[] = {
    "KIVO_DICTATION_CHORD", "KIVO_EXECUTION_CHORD",       "KIVO_DICTATION_KEY",         "KIVO_EXECUTION_KEY",
    "KIVO_CAPS_HYPER",      "KIVO_BEFORE_CAPS_DICTATION", "KIVO_BEFORE_CAPS_EXECUTION",
};
constexpr std::string_view kAllModifiers = "CTRL + ALT + SHIFT + SUPER + ";

bool known_name(std::string_view name) {
    for (auto n : kNames)
        if (n == name) return true;
    return false;
}

std::string value_of(std::string_view name, std::string_view value) {
    if (name == "KIVO_CAPS_HYPER") {
        if (value != "true" && value != "false") throw Error("Invalid Caps Lock choice");
        return std::string(value);
    }
    if (value == "false") return {};
    if (value.size() < 2 || value.front() != '"' || value.back() != '"')
        throw Error("Custom binding expression; edit it manually");
    return std::string(value.substr(1, value.size() - 2));
}

using Table = std::map<std::string, std::string, std::less<>>;

std::string chord_of(const Table& table, std::string_view chord_name, std::string_view key_name,
                     std::string_view default_key) {
    if (auto chord = table.find(chord_name); chord != table.end()) return normalize(chord->second);
    if (auto key = table.find(key_name); key != table.end()) {
        if (key->second.empty()) return {};
        return normalize(std::string(kAllModifiers) + key->second);
    }
    return normalize(std::string(kAllModifiers) + std::string(default_key));
}

std::string written_value(const std::string& chord) { return chord.empty() ? "false" : "\"" + chord + "\""; }

}  // namespace

OrderedJson Shortcuts::to_json() const {
    OrderedJson out = OrderedJson::object();
    out["dictation"] = dictation;
    out["execution"] = execution;
    out["revision"] = revision;
    out["caps_hyper"] = caps_hyper ? OrderedJson(*caps_hyper) : OrderedJson(nullptr);
    return out;
}

fs::path wrapper_path(const fs::path& config_dir) {
    fs::path base = config_dir.has_parent_path() ? config_dir.parent_path() : config_dir;
    return base / "hypr" / "kivo-bindings.lua";
}

fs::path backup_path(const fs::path& config_dir) {
    return fs::path(wrapper_path(config_dir)).replace_extension("lua.before-settings");
}

fs::path lock_path(const fs::path& config_dir) { return config_dir / "shortcuts.lock"; }

Wrapper parse_wrapper(std::string_view bytes) {
    if (!unicode::is_valid_utf8(bytes)) throw Error("invalid utf-8 sequence");
    Table table;
    bool included = false;
    std::string_view rest = bytes;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string line = unicode::trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty() || line.starts_with("--")) continue;
        if (line == kIncludeLine) {
            if (included) throw Error("Duplicate binding include");
            included = true;
            continue;
        }
        if (included) throw Error("Custom wrapper code follows the include; edit it manually");
        auto equals = line.find('=');
        if (equals == std::string::npos) throw Error("Custom binding wrapper; edit it manually");
        std::string name = unicode::trim(std::string_view(line).substr(0, equals));
        if (!known_name(name)) throw Error("Custom binding wrapper; edit it manually");
        if (table.count(name)) throw Error("Repeated shortcut assignment; edit the wrapper manually");
        std::string value = value_of(name, unicode::trim(std::string_view(line).substr(equals + 1)));
        table.emplace(std::move(name), std::move(value));
    }
    if (!included) throw Error("Kivo shortcut integration is not installed");

    Wrapper out;
    auto before_dictation = table.find("KIVO_BEFORE_CAPS_DICTATION");
    auto before_execution = table.find("KIVO_BEFORE_CAPS_EXECUTION");
    if (before_dictation != table.end() && before_execution != table.end()) {
        out.before_caps = BeforeCaps{normalize(before_dictation->second), normalize(before_execution->second)};
    } else if (before_dictation != table.end() || before_execution != table.end()) {
        throw Error("Incomplete shortcuts saved before Caps Lock remapping");
    }
    out.shortcuts.dictation = chord_of(table, "KIVO_DICTATION_CHORD", "KIVO_DICTATION_KEY", "E");
    out.shortcuts.execution = chord_of(table, "KIVO_EXECUTION_CHORD", "KIVO_EXECUTION_KEY", "R");
    out.shortcuts.revision = sha256_hex(bytes);
    auto caps = table.find("KIVO_CAPS_HYPER");
    out.shortcuts.caps_hyper = caps != table.end() && caps->second == "true";
    return out;
}

Shortcuts parse(std::string_view text) { return parse_wrapper(text).shortcuts; }

Shortcuts read(const fs::path& config_dir) {
    std::string bytes;
    try {
        bytes = read_file(wrapper_path(config_dir));
    } catch (...) {
        rethrow_with_context("Kivo's Omarchy shortcuts are not installed");
    }
    return parse(bytes);
}

std::string render_wrapper(const std::string& dictation, const std::string& execution, bool caps_hyper,
                           const std::optional<BeforeCaps>& before_caps) {
    std::string out = "-- Kivo shortcuts. Tap to toggle; hold to talk. Preserved across updates.\n";
    out += "KIVO_DICTATION_CHORD = " + written_value(dictation) + "\n";
    out += "KIVO_EXECUTION_CHORD = " + written_value(execution) + "\n";
    if (caps_hyper) {
        out += "KIVO_CAPS_HYPER = true\n";
        if (before_caps) {
            out += "KIVO_BEFORE_CAPS_DICTATION = " + written_value(before_caps->dictation) + "\n";
            out += "KIVO_BEFORE_CAPS_EXECUTION = " + written_value(before_caps->execution) + "\n";
        }
    }
    out += kIncludeLine;
    out += "\n";
    return out;
}

}  // namespace kivo::shortcuts
