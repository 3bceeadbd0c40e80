#include "config/paths.hpp"
#include "core/error.hpp"
#include "core/file_lock.hpp"
#include "core/files.hpp"
#include "core/unicode.hpp"
#include "shortcuts/caps_hyper.hpp"
#include "shortcuts/wrapper.hpp"

namespace kivo::shortcuts {

namespace fs = std::filesystem;

namespace {

// A save never waits more than about 25 ms for another one (25 attempts 1 ms
// apart): the editor is told to try again instead.
FileLock lock_shortcuts(const fs::path& path) {
    return FileLock::acquire(path, {.open_failed = "", .busy = "Shortcuts are being edited; try again"});
}

bool has_config_errors() { return !unicode::trim(hypr({"configerrors"})).empty(); }

// Reload Hyprland with the new wrapper and check that it took.
void apply(bool caps_hyper) {
    hypr({"reload"});
    if (has_config_errors()) throw Error("Hyprland rejected the shortcut configuration");
    if (caps_hyper) verify_caps_hyper();
}

// Puts the previous wrapper back after a failed apply; always throws.
[[noreturn]] void restore(const fs::path& wrapper, const std::string& previous, const std::string& apply_error) {
    config::atomic_private_write(wrapper, previous);
    bool reloaded = false;
    try {
        hypr({"reload"});
        reloaded = !has_config_errors();
    } catch (const std::exception&) {
    }
    if (reloaded) throw Error(apply_error + ". Previous shortcuts restored");
    throw Error(apply_error + ". Previous file restored; desktop reload failed. Run hyprctl reload");
}

}  // namespace

SaveResult save(const fs::path& config_dir, const Shortcuts& requested) {
    FileLock lock = lock_shortcuts(lock_path(config_dir));

    const fs::path wrapper = wrapper_path(config_dir);
    const std::string previous = read_file(wrapper);
    const Wrapper current = parse_wrapper(previous);
    if (requested.revision != current.shortcuts.revision)
        throw Error("Shortcuts changed elsewhere. Reload this page before saving");

    const bool was_on = current.shortcuts.caps_hyper.value_or(false);
    const bool caps_hyper = requested.caps_hyper.value_or(was_on);
    std::string dictation = normalize(requested.dictation);
    std::string execution = normalize(requested.execution);
    std::optional<BeforeCaps> before_caps = current.before_caps;
    if (caps_hyper && !was_on) {
        check_caps_hyper();
        before_caps = BeforeCaps{current.shortcuts.dictation, current.shortcuts.execution};
        dictation = "MOD3 + E";
        execution = "MOD3 + R";
    } else if (!caps_hyper && was_on) {
        if (!before_caps) throw Error("The shortcuts from before Caps Lock remapping are missing");
        dictation = before_caps->dictation;
        execution = before_caps->execution;
        before_caps.reset();
    }
    check_different(dictation, execution);

    const Json binds = parse_json(hypr({"-j", "binds"}), DuplicateKeys::KeepLast);
    std::vector<ShortcutConflict> conflicts;
    for (const auto* chord : {&dictation, &execution})
        if (auto conflict = conflict_for(binds, *chord)) conflicts.push_back(std::move(*conflict));
    if (has_config_errors()) throw Error("Resolve existing Hyprland configuration errors before changing shortcuts");

    const std::string text = render_wrapper(dictation, execution, caps_hyper, before_caps);
    config::atomic_private_write(backup_path(config_dir), previous);
    config::atomic_private_write(wrapper, text);
    try {
        apply(caps_hyper);
    } catch (const std::exception& e) {
        restore(wrapper, previous, e.what());
    }
    return {parse(text), std::move(conflicts)};
}

}  // namespace kivo::shortcuts
