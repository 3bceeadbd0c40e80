// The clipboard code against the real wl-copy and wl-paste, on a headless sway
// of the test's own. Debian's wl-clipboard 2.1 has no --sensitive: a wrapper
// drops it where the test needs a private copy to go through.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/clipboard.hpp"
#include "desktop/hyprctl.hpp"
#include "helpers.hpp"
#include "killed_paste.hpp"
#include "stand-ins/stand_ins.hpp"
#include "support/headless_sway.hpp"
#include "support/support.hpp"

namespace kivo::desktop {
namespace {

using testing::block_on;
using testing::error_of;
namespace fs = std::filesystem;

// A headless sway of the test's own, in a temporary home, with the clipboard
// programs pointed at it.
struct OnSway {
    test::HeadlessSway sway;
    test::TempHome home;
    std::optional<test::ScopedEnv> runtime, display, no_socket, no_x;
    OnSway() {
        if (sway.missing() || !sway.failure().empty()) return;
        runtime.emplace("XDG_RUNTIME_DIR", sway.runtime_dir().string());
        display.emplace("WAYLAND_DISPLAY", sway.display());
        no_socket.emplace("WAYLAND_SOCKET", std::nullopt);
        no_x.emplace("DISPLAY", std::nullopt);
    }
};

TEST(RealClipboard, PrivateCopyRestoreAndDebiansRefusalOfSensitive) {
    OnSway on;
    if (on.sway.missing()) GTEST_SKIP() << on.sway.failure();
    ASSERT_EQ(on.sway.failure(), "");
    ASSERT_TRUE(test::find_system_program("wl-copy") && test::find_system_program("wl-paste"))
        << "scripts/setup installs wl-clipboard";


    // Debian's wl-copy refuses the private copy, and says so through its exit.
    EXPECT_EQ(error_of(write_clipboard("private", true)),
              "Private dictation copy failed; wl-copy must support --sensitive");

    test::WlCopyWithoutSensitive wrapper;
    test::ScopedEnv path("PATH", wrapper.dir().string() + ":/usr/local/bin:/usr/bin:/bin");

    const std::string text = "dictated äö \"quoted\"";
    block_on(write_clipboard(text, true));
    std::vector<std::string> read{"--type", kTextMime, "--no-newline"};
    EXPECT_EQ(block_on(command_output("wl-paste", read)), text);
    auto types = block_on(command_output("wl-paste", {"--list-types"}));
    EXPECT_NE(types.find(std::string(kTextMime) + "\n"), std::string::npos) << types;

    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    block_on(write_clipboard_bytes(png, "image/png", false));
    EXPECT_EQ(block_on(command_output("wl-paste", {"--type", "image/png"})), png);

    // wl-clipboard 2.1 never offers the password-manager hint, so a restore
    // over its clipboard always finds a "newer" selection.
    block_on(write_clipboard(text, true));
    test::write_file(fs::path(std::getenv("XDG_STATE_HOME")) / "omarchy/clipboard-history.json",
                     R"([{"type": "text", "text": "from before"}])");
    test::LogCapture log;
    block_on(restore_clipboard(text, clipboard_generation()));
    EXPECT_EQ(log.count("clipboard_restore_skipped_newer_selection"), 1);
    EXPECT_EQ(block_on(command_output("wl-paste", read)), text);
}

// The restore against Kivo's own copies on the real clipboard. wl-clipboard
// 2.1 lacks --sensitive: wrappers drop it and offer the password-manager hint
// with every selection, as far as the restore needs a 2.3 clipboard (the text
// still decides). The restore's wl-copy (the one sensitive write after the
// paste's) can be held after it has read its input, until `go`.
TEST(RealClipboard, ARestoreNeverOverwritesACopyOfKivosOwn) {
    OnSway on;
    if (on.sway.missing()) GTEST_SKIP() << on.sway.failure();
    ASSERT_EQ(on.sway.failure(), "");
    const auto real_copy = test::find_system_program("wl-copy"), real_paste = test::find_system_program("wl-paste");
    ASSERT_TRUE(real_copy && real_paste) << "scripts/setup installs wl-clipboard";
    test::TempDir wrapper;
    const fs::path hold = wrapper.path() / "hold", holding = wrapper.path() / "holding", go = wrapper.path() / "go";
    test::write_file(wrapper.path() / "wl-copy",
                     "#!/bin/sh\n"
                     "sensitive=\n"
                     "for a; do shift; if [ \"$a\" = --sensitive ]; then sensitive=1; else set -- \"$@\" \"$a\"; fi; done\n"
                     "if [ -n \"$sensitive\" ] && [ -e '" + hold.string() + "' ]; then\n"
                     "  input=$(mktemp); cat >\"$input\"; exec <\"$input\"; rm \"$input\"\n"
                     "  : >'" + holding.string() + "'\n"
                     "  while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done\n"
                     "fi\n"
                     "exec " + real_copy->string() + " \"$@\"\n");
    test::write_file(wrapper.path() / "wl-paste",
                     "#!/bin/sh\n"
                     "if [ \"$1\" = --list-types ]; then " + real_paste->string() +
                         " --list-types && echo x-kde-passwordManagerHint; exit; fi\n"
                     "exec " + real_paste->string() + " \"$@\"\n");
    for (const char* name : {"wl-copy", "wl-paste"}) fs::permissions(wrapper.path() / name, fs::perms::owner_all);
    test::ScopedEnv path("PATH", wrapper.path().string() + ":/usr/local/bin:/usr/bin:/bin");
    test::write_file(fs::path(std::getenv("XDG_STATE_HOME")) / "omarchy/clipboard-history.json",
                     R"([{"type": "text", "text": "from before"}])");
    std::vector<std::string> read{"--type", kTextMime, "--no-newline"};
    struct Case {
        const char* name;
        bool while_restore_waits;  // else: once it has looked, before its wl-copy takes the clipboard
        std::function<void()> copy;
        const char* left;
    };
    const Case cases[] = {
        {"a copy while the restore waits", true, [] { block_on(copy("copied")); }, "copied"},
        {"a copy", false, [] { block_on(copy("copied")); }, "copied"},
        {"the page's copy", false,
         [] {
             block_on(announce_copy());
             // The server wl-copy leaves keeps standard error open.
             test::run({"sh", "-c", "wl-copy --type 'text/plain;charset=utf-8' page 2>/dev/null"});
         },
         "page"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(hold);
        fs::remove(holding);
        fs::remove(go);
        const auto written = block_on(write_clipboard("dictated", true)).generation;
        test::write_file(hold, "");
        std::thread restore([&] { block_on(restore_clipboard("dictated", written)); });
        if (!c.while_restore_waits) {
            EXPECT_TRUE(test::eventually([&] { return fs::exists(holding); }));
        }
        std::thread copier(c.copy);
        // Long enough for a copy that did not wait to be on the clipboard.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        test::write_file(go, "");
        copier.join();
        restore.join();
        EXPECT_EQ(block_on(command_output("wl-paste", read)), c.left);
    }
    fs::remove(hold);
}

TEST(RealClipboard, ControlCharactersNeverReachTheClipboard) {
    OnSway on;
    if (on.sway.missing()) GTEST_SKIP() << on.sway.failure();
    ASSERT_EQ(on.sway.failure(), "");

    // What a terminal would have taken as the end of the paste and a command.
    block_on(write_clipboard("dictated\x1b[201~ echo pwned\r\nnext\tline\x07\x7f", false));
    std::vector<std::string> read{"--type", kTextMime, "--no-newline"};
    EXPECT_EQ(block_on(command_output("wl-paste", read)), "dictated[201~ echo pwned\nnext\tline");
}

// The name of a process, from /proc; empty once it is gone.
std::string name_of(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

TEST(RealClipboard, AKilledPasteLeavesTheClipboardAsItWasOrWhole) {
    OnSway on;
    if (on.sway.missing()) GTEST_SKIP() << on.sway.failure();
    ASSERT_EQ(on.sway.failure(), "");
    // Hyprland is the stand-in, the clipboard the real one, started a moment
    // late (so that the paste can be killed while it starts) and without the
    // --sensitive that Debian's wl-copy lacks (so no restore follows).
    test::TempDir wrapper;
    const fs::path started = wrapper.path() / "started";
    test::write_file(wrapper.path() / "wl-copy",
                     "#!/bin/sh\n"
                     ": >'" + started.string() + "'\n"
                     "sleep 0.3\n"
                     "for a; do shift; [ \"$a\" = --sensitive ] || set -- \"$@\" \"$a\"; done\n"
                     "exec " + test::find_system_program("wl-copy").value_or("/usr/bin/wl-copy").string() +
                     " \"$@\"\n");
    fs::permissions(wrapper.path() / "wl-copy", fs::perms::owner_all);
    test::StandIns desktop({"hyprctl"}, wrapper.path().string() + ":/usr/local/bin:/usr/bin:/bin");
    desktop.clients({R"({"address": "0x1a", "class": "foot", "title": "~", "pid": 7})"});
    desktop.active("0x1a");
    auto numbered = [](const std::string& line, std::size_t bytes) {
        std::string out;
        for (std::size_t i = 0; out.size() < bytes; ++i) out += line + " " + std::to_string(i) + "\n";
        return out;
    };
    const std::string before = numbered("the user's own clipboard", 200 << 10);
    const std::string text = numbered("dictated word", 1 << 20);
    const fs::path text_file = on.home.home() / "text", go = on.home.home() / "go";
    test::write_file(text_file, text);
    std::vector<std::string> read{"--type", kTextMime, "--no-newline"};
    auto submap_read = [&] {
        for (const auto& call : desktop.calls_of("hyprctl"))
            if (call == std::vector<std::string>{"submap"}) return true;
        return false;
    };
    auto shortcut_sent = [&] {
        for (const auto& call : desktop.calls_of("hyprctl"))
            if (call.size() == 2 && call[1].find("send_shortcut") != std::string::npos) return true;
        return false;
    };
    struct Step {
        const char* name;
        const char* hold;
        std::function<bool()> reached;
        const std::string* clipboard;
    };
    const Step steps[] = {
        {"reading the submap", "hyprctl.submap.until", submap_read, &before},
        {"wl-copy starting", nullptr, [&] { return fs::exists(started); }, &text},
        {"sending the paste shortcut", "hyprctl.dispatch.send_shortcut.until", shortcut_sent, &text},
        {"never: the paste ends", nullptr, nullptr, &text},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        block_on(write_clipboard(before, false));
        fs::remove(started);
        desktop.submap("kivo_recording");
        fs::remove(desktop.log_path());
        fs::remove(go);
        if (step.hold) desktop.fixture(step.hold, go.string());
        testing::Subreaper subreaper;
        bool got_there = false;
        const std::string said = testing::run_paste(on.home.home(), text_file, true, step.reached, got_there);
        EXPECT_TRUE(got_there) << said;
        test::write_file(go, "");
        // wl-copy leaves a process behind that serves the clipboard, in the
        // group of the wl-copy that started it. The wl-copy itself (or the
        // wrapper, under the same name) leads that group: until it has
        // exited, the clipboard may not hold the text yet.
        auto server = [](pid_t pid) { return name_of(pid) == "wl-copy" && ::getpgid(pid) != pid; };
        EXPECT_TRUE(subreaper.settle(server, std::chrono::seconds(30)));
        if (step.hold) desktop.remove_fixture(step.hold);
        auto now = block_on(command_output("wl-paste", read));
        EXPECT_TRUE(now == *step.clipboard) << "clipboard of " << now.size() << " bytes, the text " << text.size()
                                            << ", before " << before.size() << "; the paste said " << said;
    }
}

}  // namespace
}  // namespace kivo::desktop
