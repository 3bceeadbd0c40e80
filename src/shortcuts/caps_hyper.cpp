#include "shortcuts/caps_hyper.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "desktop/process.hpp"
#include "shortcuts/names.hpp"

namespace kivo::shortcuts {

namespace {

using namespace std::chrono_literals;

constexpr const char* kRemapperPattern = "kanata|keyd|kmonad|xremap";
constexpr std::uint64_t kMod3 = 32;
constexpr int kVerifyAttempts = 10;
constexpr auto kVerifyPause = 50ms;

// `timeout 5` bounds each program; the runner's own limit only guards against
// a `timeout` that never ends.
desktop::RunOptions bounded(std::optional<std::string> stdin_data = std::nullopt) {
    desktop::RunOptions options;
    options.stdin_data = std::move(stdin_data);
    options.timeout = 10s;
    options.capture_stderr = false;
    options.output_cap = 16 << 20;
    return options;
}

std::vector<std::string> under_timeout(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"timeout", "5"});
    return argv;
}

// Runs argv under `timeout 5`; a start failure becomes `context` over the
// system's reason.
desktop::RunResult run_bounded(std::vector<std::string> argv, const char* context,
                               std::optional<std::string> stdin_data = std::nullopt) {
    try {
        return desktop::run_blocking(under_timeout(std::move(argv)), bounded(std::move(stdin_data)));
    } catch (const Error& e) {
        throw e.wrap(context);
    }
}

std::vector<std::string> options_of(std::string_view list) {
    std::vector<std::string> out;
    for (;;) {
        auto comma = list.find(',');
        out.push_back(unicode::trim(list.substr(0, comma)));
        if (comma == std::string_view::npos) return out;
        list.remove_prefix(comma + 1);
    }
}

bool has(const std::vector<std::string>& options, std::string_view option) {
    return std::find(options.begin(), options.end(), option) != options.end();
}

Json hypr_json(std::vector<std::string> args) { return parse_json(hypr(std::move(args)), DuplicateKeys::KeepLast); }

// The value of a global keyboard option as text.
std::string option_text(const char* option) {
    Json value = hypr_json({"-j", "getoption", option});
    if (!value.is_object()) throw Error("Could not inspect keyboard options");
    auto str = value.find("str");
    if (str == value.end() || !str->is_string()) throw Error("Could not inspect keyboard options");
    return *str;
}

Json keyboards() {
    Json devices = hypr_json({"-j", "devices"});
    if (!devices.is_object()) throw Error("Could not inspect keyboards");
    auto list = devices.find("keyboards");
    if (list == devices.end() || !list->is_array()) throw Error("Could not inspect keyboards");
    return *list;
}

std::vector<std::string> keyboard_options(const Json& keyboard) {
    if (!keyboard.is_object()) throw Error("Could not inspect keyboard options");
    auto options = keyboard.find("options");
    if (options == keyboard.end() || !options->is_string()) throw Error("Could not inspect keyboard options");
    return options_of(options->get_ref<const std::string&>());
}

bool is_virtual(const Json& keyboard) {
    if (!keyboard.is_object()) return false;
    auto name = keyboard.find("name");
    return name != keyboard.end() && name->is_string() &&
           name->get_ref<const std::string&>().starts_with("hl-virtual-keyboard-");
}

void check_remappers() {
    auto r = run_bounded({"pgrep", "-x", kRemapperPattern}, "Could not inspect keyboard remappers");
    if (r.timed_out || r.status.signal != 0) throw Error("Could not inspect keyboard remappers");
    if (r.status.code == 1) return;
    if (r.status.code == 0)
        throw Error(
            "A keyboard remapper is running. Keep its existing Caps Lock mapping and choose ordinary shortcuts "
            "instead");
    throw Error("Could not inspect keyboard remappers");
}

void check_global_options() {
    auto file = option_text("input:kb_file");
    if (!file.empty() && file != "[[EMPTY]]") throw Error("Caps Lock shortcuts cannot replace a custom keyboard map");
    for (const auto& option : options_of(option_text("input:kb_options")))
        if (auto conflict = kb_option_conflict(option)) throw Error(*conflict);
}

void check_keyboards(const Json& list) {
    if (list.empty()) throw Error("No keyboards are available for Caps Lock shortcuts");
    for (const auto& keyboard : list)
        for (const auto& option : keyboard_options(keyboard))
            if (option.starts_with("lv5:"))
                throw Error("Caps Lock shortcuts conflict with a keyboard's Level Five options");
}

void check_layouts(const Json& list) {
    const char* context = "Could not inspect keyboard layouts";
    auto r = run_bounded({"python3", "-c", std::string(kLayoutProbe)}, context, dump_compact(list));
    if (r.success()) return;
    std::string message = unicode::trim(unicode::encode(unicode::decode(r.out)));
    throw Error(message.empty() ? context : message);
}

void check_binds() {
    Json binds = hypr_json({"-j", "binds"});
    if (!binds.is_array()) throw Error("Could not inspect desktop shortcuts");
    for (const auto& bind : binds) {
        if (!bind.is_object()) continue;
        auto mask = bind.find("modmask");
        if (mask == bind.end()) continue;
        auto bits = json_to_u64(*mask);
        if (!bits || !(*bits & kMod3)) continue;
        auto description = bind.find("description");
        bool own = description != bind.end() && description->is_string() &&
                   is_own_bind_description(description->get_ref<const std::string&>());
        if (!own)
            throw Error("The Hyper modifier is already used by desktop shortcuts. Keep the existing mapping");
    }
}

}  // namespace

std::string hypr(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"hyprctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_bounded(std::move(argv), "Could not contact Hyprland");
    if (!r.success() || r.out_truncated) throw Error("Hyprland command failed; check your desktop configuration");
    if (!unicode::is_valid_utf8(r.out)) throw Error("invalid utf-8 sequence");
    return std::move(r.out);
}

std::optional<std::string> kb_option_conflict(std::string_view option) {
    auto contains = [&](std::string_view part) { return option.find(part) != std::string_view::npos; };
    if (option.starts_with("lv5:")) return "Caps Lock shortcuts conflict with Level Five keyboard options";
    if (contains("caps") && contains("swap")) return "Caps Lock shortcuts cannot replace a keyboard swap";
    if (option.starts_with("hyper:") && option != "hyper:mod3")
        return "Hyper is already assigned to another keyboard modifier";
    if (contains("caps") && !option.starts_with("caps:") && option != "ctrl:nocaps" && option != "compose:caps" &&
        !option.starts_with("shift:both_capslock"))
        return "Caps Lock shortcuts conflict with a custom Caps Lock keyboard option";
    return std::nullopt;
}

void check_caps_hyper() {
    check_remappers();
    check_global_options();
    Json list = keyboards();
    check_keyboards(list);
    check_layouts(list);
    check_binds();
}

void verify_caps_hyper() {
    for (int attempt = 1;; ++attempt) {
        bool all_ready = true;
        int real = 0;
        for (const auto& keyboard : keyboards()) {
            if (is_virtual(keyboard)) continue;
            ++real;
            auto options = keyboard_options(keyboard);
            if (!has(options, "caps:hyper") || !has(options, "hyper:mod3") || has(options, "compose:caps")) {
                all_ready = false;
                break;
            }
        }
        if (all_ready) {
            if (real == 0) throw Error("No keyboards are available for Caps Lock shortcuts");
            return;
        }
        if (attempt == kVerifyAttempts)
            throw Error("A keyboard configuration overrides Caps Lock shortcuts; keep its existing mapping");
        std::this_thread::sleep_for(kVerifyPause);
    }
}

}  // namespace kivo::shortcuts
