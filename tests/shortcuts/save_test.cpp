#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>

#include "config/paths.hpp"
#include "core/crypto.hpp"
#include "core/fd.hpp"
#include "desktop.hpp"
#include "shortcuts/names.hpp"
#include "shortcuts/wrapper.hpp"
#include "support/support.hpp"

namespace kivo::shortcuts {
namespace {

namespace fs = std::filesystem;
using testing::bind;
using testing::keyboard;
using Calls = std::vector<std::vector<std::string>>;

const std::string kInclude(kIncludeLine);

struct SaveFixture : ::testing::Test {
    SaveFixture() {
        write(wrapper_file("CTRL + SUPER + X", "CTRL + SUPER + R"));
    }

    static std::string wrapper_file(const std::string& dictation, const std::string& execution) {
        return "-- mine\nKIVO_DICTATION_CHORD = \"" + dictation + "\"\nKIVO_EXECUTION_CHORD = \"" + execution +
               "\"\n" + kInclude + "\n";
    }
    void write(const std::string& text) const { test::write_file(wrapper(), text); }
    fs::path wrapper() const { return wrapper_path(paths.config_dir); }
    fs::path backup() const { return backup_path(paths.config_dir); }
    std::string on_disk() const { return test::read_file(wrapper()); }

    Shortcuts request(std::string dictation, std::string execution, std::optional<bool> caps = std::nullopt) const {
        return Shortcuts{std::move(dictation), std::move(execution), sha256_hex(on_disk()), caps};
    }
    std::string save_error(const Shortcuts& requested) const {
        return test::message_of([&] { save(paths.config_dir, requested); });
    }

    test::TempHome home;
    config::Paths paths = config::Paths::discover();
    testing::CapsDesktop desktop;
};

TEST_F(SaveFixture, WritesBackupAndWrapperThenReloads) {
    const std::string previous = on_disk();
    desktop.binds(Json::array({bind(64, "E", "Files"), bind(64, "R", "Run", "resize")}));
    auto result = save(paths.config_dir, request("super + e", "super+r"));

    const std::string expected = "-- Kivo shortcuts. Tap to toggle; hold to talk. Preserved across updates.\n"
                                 "KIVO_DICTATION_CHORD = \"SUPER + E\"\nKIVO_EXECUTION_CHORD = \"SUPER + R\"\n" +
                                 kInclude + "\n";
    EXPECT_EQ(on_disk(), expected);
    EXPECT_EQ(test::read_file(backup()), previous);
    EXPECT_EQ(test::file_mode(wrapper()), 0600u);
    EXPECT_EQ(test::file_mode(backup()), 0600u);
    EXPECT_EQ(result.shortcuts, (Shortcuts{"SUPER + E", "SUPER + R", sha256_hex(expected), false}));
    // A global bind collides and the save goes on; a submap's does not.
    EXPECT_EQ(result.conflicts, (std::vector<ShortcutConflict>{{"SUPER + E", "Files"}}));
    EXPECT_EQ(desktop.calls_of("hyprctl"), (Calls{{"-j", "binds"}, {"configerrors"}, {"reload"}, {"configerrors"}}));
    EXPECT_TRUE(desktop.calls_of("pgrep").empty());
    EXPECT_TRUE(fs::exists(lock_path(paths.config_dir)));
}

TEST_F(SaveFixture, RefusalsBeforeWritingLeaveBothFilesAlone) {
    const std::string previous = on_disk();
    test::write_file(backup(), "older backup");
    struct Case {
        Shortcuts requested;
        const char* error;
    };
    auto stale = request("ALT + D", "ALT + R");
    stale.revision = sha256_hex(previous + "-- edited by hand\n");
    const Case cases[] = {
        {stale, "Shortcuts changed elsewhere. Reload this page before saving"},
        {request("ALT + D", "alt+d"), "Dictation and voice actions need different shortcuts"},
        {request("ALT + D", "ALT"), "Choose at least one modifier and a key"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(save_error(c.requested), c.error);
        EXPECT_EQ(on_disk(), previous);
        EXPECT_EQ(test::read_file(backup()), "older backup");
    }
    EXPECT_TRUE(desktop.calls_of("hyprctl").empty());

    // Turning Caps Lock off needs the chords from before it was on.
    write("KIVO_CAPS_HYPER = true\n" + kInclude + "\n");
    EXPECT_EQ(save_error(request("", "", false)), "The shortcuts from before Caps Lock remapping are missing");

    write(previous);
    desktop.fixture("hyprctl.configerrors.out", "hyprland.conf:3: bad line\n");
    EXPECT_EQ(save_error(request("ALT + D", "ALT + R")),
              "Resolve existing Hyprland configuration errors before changing shortcuts");
    EXPECT_EQ(on_disk(), previous);
    EXPECT_EQ(test::read_file(backup()), "older backup");

    auto requested = request("ALT + D", "ALT + R");
    fs::remove(wrapper());
    EXPECT_EQ(save_error(requested), "No such file or directory");
}

TEST_F(SaveFixture, GivesUpOnAHeldLockAfterAboutTwentyFiveMilliseconds) {
    const std::string previous = on_disk();
    UniqueFd held(::open(lock_path(paths.config_dir).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(save_error(request("ALT + D", "ALT + R")), "Shortcuts are being edited; try again");
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(24));
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_EQ(on_disk(), previous);
    EXPECT_TRUE(desktop.calls_of("hyprctl").empty());

    held.reset();
    EXPECT_EQ(save_error(request("ALT + D", "ALT + R")), "(no error)");
}

TEST_F(SaveFixture, CapsLockOnRecordsTheChordsAndOffPutsThemBack) {
    const std::string before = on_disk();
    // The reload applies the core file's keyboard options.
    desktop.keyboards(Json::array({keyboard("at", "caps:hyper,hyper:mod3")}), "hyprctl.reload.apply/hyprctl.devices.out");
    auto on = save(paths.config_dir, request("ALT + D", "ALT + R", true));  // the requested chords do not count
    EXPECT_EQ(on.shortcuts.dictation, "MOD3 + E");
    EXPECT_EQ(on.shortcuts.execution, "MOD3 + R");
    EXPECT_EQ(on.shortcuts.caps_hyper, true);
    EXPECT_EQ(on_disk(), "-- Kivo shortcuts. Tap to toggle; hold to talk. Preserved across updates.\n"
                         "KIVO_DICTATION_CHORD = \"MOD3 + E\"\nKIVO_EXECUTION_CHORD = \"MOD3 + R\"\n"
                         "KIVO_CAPS_HYPER = true\n"
                         "KIVO_BEFORE_CAPS_DICTATION = \"CTRL + SUPER + X\"\n"
                         "KIVO_BEFORE_CAPS_EXECUTION = \"CTRL + SUPER + R\"\n" +
                             kInclude + "\n");
    EXPECT_EQ(test::read_file(backup()), before);
    EXPECT_EQ(desktop.calls_of("pgrep").size(), 1u);  // the compatibility check ran

    // While on, chords change freely and the pair stays.
    auto moved = save(paths.config_dir, request("MOD3 + D", "MOD3 + R"));
    EXPECT_EQ(moved.shortcuts.dictation, "MOD3 + D");
    EXPECT_NE(on_disk().find("KIVO_BEFORE_CAPS_DICTATION = \"CTRL + SUPER + X\"\n"), std::string::npos);

    auto off = save(paths.config_dir, request("ALT + D", "ALT + R", false));
    EXPECT_EQ(off.shortcuts, (Shortcuts{"CTRL + SUPER + X", "CTRL + SUPER + R", off.shortcuts.revision, false}));
    EXPECT_EQ(on_disk(), "-- Kivo shortcuts. Tap to toggle; hold to talk. Preserved across updates.\n"
                         "KIVO_DICTATION_CHORD = \"CTRL + SUPER + X\"\nKIVO_EXECUTION_CHORD = \"CTRL + SUPER + R\"\n" +
                             kInclude + "\n");
    EXPECT_EQ(desktop.calls_of("pgrep").size(), 1u);
}

TEST_F(SaveFixture, CapsLockOnRefusedByTheCheckWritesNothing) {
    const std::string previous = on_disk();
    desktop.global_options("", "ctrl:swapcaps");
    EXPECT_EQ(save_error(request("", "", true)), "Caps Lock shortcuts cannot replace a keyboard swap");
    EXPECT_EQ(on_disk(), previous);
    EXPECT_FALSE(fs::exists(backup()));
}

TEST_F(SaveFixture, ARejectedApplyRestoresThePreviousFile) {
    const std::string previous = on_disk();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<bool> caps;
        const char* error;
    };
    const Case cases[] = {
        {"configuration errors after the reload",
         [&] { desktop.fixture("hyprctl.reload.rejects", "ALT + J"); }, std::nullopt,
         "Hyprland rejected the shortcut configuration. Previous shortcuts restored"},
        {"the restored file does not reload either",
         [&] { desktop.fixture("hyprctl.reload.status", "1\n"); }, std::nullopt,
         "Hyprland command failed; check your desktop configuration. Previous file restored; desktop reload "
         "failed. Run hyprctl reload"},
        {"a keyboard keeps compose:caps",
         [&] {
             desktop.keyboards(Json::array({keyboard("at", "caps:hyper,hyper:mod3,compose:caps")}),
                               "hyprctl.reload.apply/hyprctl.devices.out");
         },
         true,
         "A keyboard configuration overrides Caps Lock shortcuts; keep its existing mapping. Previous shortcuts "
         "restored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        EXPECT_EQ(save_error(request("ALT + J", "ALT + K", c.caps)), c.error);
        EXPECT_EQ(on_disk(), previous);
        EXPECT_EQ(test::read_file(backup()), previous);
        EXPECT_EQ(desktop.state("hyprctl.configerrors.out"), "");
        for (auto name : {"hyprctl.reload.rejects", "hyprctl.reload.status", "hyprctl.reload.apply", "hyprctl.devices.out"})
            desktop.remove_fixture(name);
        desktop.keyboards(Json::array({keyboard("at", "")}));
    }
    auto calls = desktop.calls_of("hyprctl");
    ASSERT_GE(calls.size(), 6u);
    // The last two of a restore: reload, then the error check.
    EXPECT_EQ(Calls(calls.end() - 2, calls.end()), (Calls{{"reload"}, {"configerrors"}}));
}

TEST_F(SaveFixture, WritesThroughASymlinkedHyprlandDirectory) {
    const std::string previous = on_disk();
    test::TempDir dotfiles;
    fs::path real = dotfiles.path() / "hypr";
    fs::create_directories(real);
    fs::permissions(real, fs::perms(0755));
    test::write_file(real / "kivo-bindings.lua", previous);
    fs::remove_all(wrapper().parent_path());
    fs::create_directory_symlink(real, wrapper().parent_path());

    save(paths.config_dir, request("ALT + D", "ALT + R"));
    EXPECT_TRUE(fs::is_symlink(wrapper().parent_path()));
    EXPECT_EQ(test::file_mode(real), 0755u);
    EXPECT_NE(test::read_file(real / "kivo-bindings.lua").find("\"ALT + D\""), std::string::npos);
    EXPECT_EQ(test::read_file(real / "kivo-bindings.lua.before-settings"), previous);
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(real)) ++entries;
    EXPECT_EQ(entries, 2u);  // no temporary file left behind
}

}  // namespace
}  // namespace kivo::shortcuts
