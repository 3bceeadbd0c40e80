// The wrapper Kivo writes and the installed core bindings file, together: the
// wrappers that `shortcuts::save` writes (what the shortcuts page's save
// does) run through the strict stand-in of Hyprland's Lua interface, and the
// binds they make are fed back to Kivo's own conflict and Caps Lock checks,
// as Hyprland would report them.

#include <gtest/gtest.h>

#include "config/paths.hpp"
#include "core/crypto.hpp"
#include "desktop.hpp"
#include "shortcuts/caps_hyper.hpp"
#include "shortcuts/chord.hpp"
#include "shortcuts/wrapper.hpp"
#include "support/support.hpp"

namespace kivo::shortcuts {
namespace {

namespace fs = std::filesystem;
using testing::bind;
using testing::keyboard;

const std::string kProgram = "/opt/kivo/bin/kivo";

struct CoreBind {
    std::string submap;  // empty: the default submap
    std::string keys;
    std::string edge;     // "press" or "release"
    std::string actions;  // "exec:<command>" or "submap:<name>", joined by " ; "
    std::string description;
    std::string flags;
};

std::vector<std::string> split(const std::string& text, std::string_view separator) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (auto at = text.find(separator); at != std::string::npos; at = text.find(separator, start)) {
        parts.push_back(text.substr(start, at - start));
        start = at + separator.size();
    }
    parts.push_back(text.substr(start));
    return parts;
}

// Hyprland's modifier bits, for reporting a bind back the way `hyprctl -j
// binds` does.
int modmask_of(const std::vector<std::string>& parts) {
    static const std::map<std::string, int> bits = {{"SHIFT", 1}, {"CTRL", 4}, {"ALT", 8}, {"MOD3", 32}, {"SUPER", 64}};
    int mask = 0;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) mask |= bits.at(parts[i]);
    return mask;
}

struct CoreBindings : ::testing::Test {
    CoreBindings() { install(); }

    // The user files, installed as `cmake --install` installs them.
    void install() const {
        auto installed = test::run({"cmake", "-DKIVO_PROGRAM=" + kProgram,
                                    "-DKIVO_DIST=" + (test::source_dir() / "dist").string(),
                                    "-DKIVO_UNIT_DIR=" + (home.home() / "units").string(),
                                    "-DKIVO_HYPR_DIR=" + wrapper_path(paths.config_dir).parent_path().string(), "-P",
                                    (test::source_dir() / "cmake" / "kivo_user_files.cmake").string()});
        EXPECT_EQ(installed.status, 0) << installed.err;
    }

    // What the wrapper on disk and the core file ask Hyprland for, with these
    // keyboard options in force; the submaps it registers go to `submaps`.
    std::pair<std::vector<CoreBind>, std::string> load(const std::string& kb_options = "",
                                                      std::vector<std::string>* submaps = nullptr) const {
        auto ran = test::run({"lua5.4", (test::stand_ins_dir() / "hyprland-lua" / "load.lua").string(),
                              wrapper_path(paths.config_dir).string(), kb_options});
        EXPECT_EQ(ran.status, 0) << ran.err;
        std::vector<CoreBind> binds;
        std::string options = "(unchanged)";
        for (const auto& line : split(ran.out, "\n")) {
            auto f = split(line, "|");
            if (f[0] == "bind" && f.size() == 7) binds.push_back({f[1], f[2], f[3], f[4], f[5], f[6]});
            else if (f[0] == "submap" && f.size() == 2) {
                if (submaps) submaps->push_back(f[1]);
            }
            else if (f[0] == "config" && f.size() == 3 && f[1] == "input.kb_options") options = f[2];
            else if (!line.empty()) ADD_FAILURE() << "unexpected line " << line;
        }
        return {binds, options};
    }

    // The binds as `hyprctl -j binds` lists them.
    static Json as_hyprland_reports(const std::vector<CoreBind>& binds) {
        Json list = Json::array();
        for (const auto& b : binds) {
            auto parts = split(b.keys, " + ");
            auto entry = bind(b.flags.find("ignore_mods") == std::string::npos ? modmask_of(parts) : 0, parts.back(),
                              b.description);
            entry["submap"] = b.submap;
            entry["release"] = b.edge == "release";
            entry["ignore_mods"] = b.flags.find("ignore_mods") != std::string::npos;
            list.push_back(entry);
        }
        return list;
    }

    // The chord each description's key-down bind of the default submap is on,
    // as Kivo writes chords.
    static std::map<std::string, std::string> pressed(const std::vector<CoreBind>& binds) {
        std::map<std::string, std::string> out;
        for (const auto& b : binds) {
            if (b.edge != "press" || !b.submap.empty()) continue;
            std::string keys = b.keys;
            if (keys.ends_with(" + space")) keys.replace(keys.size() - 5, 5, "SPACE");
            EXPECT_FALSE(out.contains(b.description)) << b.description << " pressed twice";
            out[b.description] = keys;
        }
        return out;
    }

    Shortcuts request(std::string dictation, std::string execution, std::optional<bool> caps = std::nullopt) const {
        return Shortcuts{std::move(dictation), std::move(execution),
                         sha256_hex(test::read_file(wrapper_path(paths.config_dir))), caps};
    }

    test::TempHome home;
    config::Paths paths = config::Paths::discover();
    testing::CapsDesktop desktop;
};

TEST_F(CoreBindings, TheInstalledWrapperBindsTheDefaultChordsToTheInstalledProgram) {
    auto shown = read(paths.config_dir);
    EXPECT_EQ(shown.dictation, "CTRL + ALT + SHIFT + SUPER + E");
    EXPECT_EQ(shown.execution, "CTRL + ALT + SHIFT + SUPER + R");
    EXPECT_EQ(test::file_mode(wrapper_path(paths.config_dir)), 0600u);

    std::vector<std::string> submaps;
    auto [binds, options] = load("compose:caps", &submaps);
    EXPECT_EQ(submaps, (std::vector<std::string>{"kivo_recording", "kivo_execution", "kivo_suppress", "kivo_error"}));
    // The default submap's binds; each of Kivo's submaps holds them again.
    // Each chord is bound on its press only: the release of the key whose
    // press asked for Kivo reaches it through the core file's handler of
    // every key edge. Super's release asks for Kivo only while a recording
    // runs or is being pasted (or a chord's press waits for Kivo's switch):
    // in the default submap it runs nothing.
    const std::string program = "exec:'" + kProgram + "' ";
    const std::vector<std::tuple<std::string, std::string, std::string, std::string>> expected = {
        {"CTRL + ALT + SHIFT + SUPER + E", "press", program + "press", "Kivo dictation"},
        {"CTRL + ALT + SHIFT + SUPER + R", "press", program + "execute-press", "Kivo voice actions"},
        {"Super_L", "release", "", "Kivo dictation"},
        {"Super_R", "release", "", "Kivo dictation"},
    };
    std::vector<CoreBind> global;
    for (const auto& b : binds)
        if (b.submap.empty()) global.push_back(b);
    ASSERT_EQ(global.size(), expected.size());
    for (std::size_t i = 0; i < global.size(); ++i) {
        auto [keys, edge, actions, description] = expected[i];
        EXPECT_EQ(global[i].keys, keys);
        EXPECT_EQ(global[i].edge, edge);
        EXPECT_EQ(global[i].actions, actions);
        EXPECT_EQ(global[i].description, description);
    }
    EXPECT_EQ(options, "(unchanged)");

    // Installing again replaces the core file and keeps the user's wrapper.
    const fs::path core = wrapper_path(paths.config_dir).parent_path() / "kivo-bindings-core.lua";
    const std::string mine = "KIVO_DICTATION_CHORD = false\n" + test::read_file(wrapper_path(paths.config_dir));
    test::write_file(wrapper_path(paths.config_dir), mine);
    test::write_file(core, "-- edited");
    install();
    EXPECT_EQ(test::read_file(wrapper_path(paths.config_dir)), mine);
    EXPECT_NE(test::read_file(core), "-- edited");
}

TEST_F(CoreBindings, WhatThePageSavesIsWhatHyprlandBindsAndNeverConflictsWithItself) {
    struct Case {
        std::string dictation, execution;
    };
    const Case cases[] = {
        {"super + alt + k", "ctrl+f5"},
        {"", "SHIFT + SUPER + SPACE"},
        {"ALT + 1", ""},
        {"", ""},
        {"ctrl + alt + shift + super + f11", "CTRL + ALT + SHIFT + SUPER + 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dictation + " / " + c.execution);
        auto saved = save(paths.config_dir, request(c.dictation, c.execution)).shortcuts;
        auto [binds, options] = load();
        auto chords = pressed(binds);
        EXPECT_EQ(chords.contains("Kivo dictation") ? chords["Kivo dictation"] : "", saved.dictation);
        EXPECT_EQ(chords.contains("Kivo voice actions") ? chords["Kivo voice actions"] : "", saved.execution);
        EXPECT_EQ(options, "(unchanged)");

        // Hyprland then lists these binds; the next save finds no conflict in them,
        // while a bind of someone else's on the same chord still is one.
        Json listed = as_hyprland_reports(binds);
        for (const auto& chord : {saved.dictation, saved.execution}) {
            EXPECT_EQ(conflict_for(listed, chord), std::nullopt) << chord;
            if (chord.empty()) continue;
            auto parts = split(chord, " + ");
            Json theirs = listed;
            theirs.push_back(bind(modmask_of(parts), parts.back(), "Files"));
            EXPECT_EQ(conflict_for(theirs, chord), (ShortcutConflict{chord, "Files"})) << chord;
        }
    }
}

TEST_F(CoreBindings, CapsLockModeAppliesWhatKivoVerifiesAndItsBindsAreNotForeign) {
    // Omarchy's default: Caps Lock is the compose key.
    desktop.global_options("[[EMPTY]]", "compose:caps");
    desktop.keyboards(Json::array({keyboard("at", "caps:hyper,hyper:mod3")}), "hyprctl.reload.apply/hyprctl.devices.out");
    auto on = save(paths.config_dir, request("", "", true)).shortcuts;
    ASSERT_EQ(on.caps_hyper, true);

    auto [binds, options] = load("compose:caps");
    auto chords = pressed(binds);
    EXPECT_EQ(chords["Kivo dictation"], "MOD3 + E");
    EXPECT_EQ(chords["Kivo voice actions"], "MOD3 + R");
    EXPECT_EQ(options, "caps:hyper,hyper:mod3");

    // Hyprland with what the core file asked for: every keyboard gets the
    // options, and Kivo's binds are on MOD3. Verification and a fresh check
    // both accept that desktop.
    desktop.keyboards(Json::array({keyboard("at-translated-set-2-keyboard", options),
                                   keyboard("hl-virtual-keyboard-1", "")}));
    desktop.global_options("[[EMPTY]]", options);
    desktop.binds(as_hyprland_reports(binds));
    EXPECT_EQ(test::message_of([] { verify_caps_hyper(); }), "(no error)");
    EXPECT_EQ(test::message_of([] { check_caps_hyper(); }), "(no error)");

    // Turned off, the wrapper no longer touches the keyboard options.
    desktop.keyboards(Json::array({keyboard("at", "compose:caps")}));
    auto off = save(paths.config_dir, request("", "", false)).shortcuts;
    EXPECT_EQ(off.caps_hyper, false);
    EXPECT_EQ(load("compose:caps").second, "(unchanged)");
}

}  // namespace
}  // namespace kivo::shortcuts
