// The clipboard read against the wl-paste stand-in and, where sway is
// installed, the real wl-paste on a headless compositor.

#include "clipboard_reply/clipboard.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "desktop/process.hpp"
#include "stand-ins/stand_ins.hpp"
#include "support/headless_sway.hpp"
#include "support/support.hpp"

namespace kivo::clipboard_reply {
namespace {

using namespace std::chrono_literals;
using test::message_of;

// Whether any process still runs a program from `dir` (the stand-ins' bin
// directory is unique to the test).
bool runs_from(const std::filesystem::path& dir) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        try {
            if (test::read_file(entry.path() / "cmdline").find(dir.string()) != std::string::npos) return true;
        } catch (const std::exception&) {
            // Not a process, or one that has just ended.
        }
    }
    return false;
}

TEST(ReadClipboard, TheCopiedTextAsTheGenericTextTypeGivesIt) {
    test::StandIns desktop({"wl-paste"});
    desktop.set_clipboard("Still on for Tuesday?", {"text/plain;charset=utf-8", "text/plain"});
    EXPECT_EQ(read_clipboard(), "Still on for Tuesday?");
    EXPECT_EQ(desktop.calls_of("wl-paste"), (std::vector<std::vector<std::string>>{{"--no-newline", "--type", "text"}}));

    const std::string full(32'000, 'a');
    desktop.set_clipboard(full, {"text/plain"});
    EXPECT_EQ(read_clipboard(), full);
    // Blank text is read; the request refuses it later.
    desktop.set_clipboard("   ", {"text/plain"});
    EXPECT_EQ(read_clipboard(), "   ");
}

TEST(ReadClipboard, EveryFailureHasItsSentence) {
    test::StandIns desktop({"wl-paste"});
    struct Case {
        std::string bytes;
        std::vector<std::string> types;
        const char* error;
    };
    const Case cases[] = {
        {std::string(32'001, 'a'), {"text/plain"}, kClipboardTooLarge},
        {"\x89PNG", {"image/png"}, kClipboardNoText},
        {"caf\xE9", {"text/plain"}, kClipboardNotUtf8},
    };
    for (const auto& c : cases) {
        desktop.set_clipboard(c.bytes, c.types);
        EXPECT_EQ(message_of([] { read_clipboard(); }), c.error) << c.error;
    }
    // A failing exit outweighs the text it printed.
    desktop.fixture("wl-paste.out", "Hello");
    desktop.fixture("wl-paste.status", "1");
    EXPECT_EQ(message_of([] { read_clipboard(); }), kClipboardNoText);
}

TEST(ReadClipboard, AHangingWlPasteIsKilledAtTheLimit) {
    test::StandIns desktop({"wl-paste"});
    desktop.fixture("wl-paste.mode", "hang\n");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(message_of([] { read_clipboard(300ms); }), kClipboardTimedOut);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 10s);
    EXPECT_EQ(desktop.calls_of("wl-paste").size(), 1u);
    EXPECT_FALSE(runs_from(desktop.bin_dir()));
}

TEST(ReadClipboard, WithoutWlPasteItSaysWhatToInstall) {
    test::StandIns desktop({}, "");
    EXPECT_EQ(message_of([] { read_clipboard(); }), kClipboardMissing);
}

TEST(ReadClipboard, RealWlPasteReadsACopiedMessage) {
    test::HeadlessSway sway;
    if (sway.missing()) GTEST_SKIP() << sway.failure();
    ASSERT_EQ(sway.failure(), "");
    ASSERT_TRUE(test::find_system_program("wl-copy") && test::find_system_program("wl-paste"))
        << "scripts/setup installs wl-clipboard";
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", sway.runtime_dir().string());
    test::ScopedEnv display("WAYLAND_DISPLAY", sway.display());
    test::ScopedEnv no_socket("WAYLAND_SOCKET", std::nullopt);
    test::ScopedEnv no_x("DISPLAY", std::nullopt);
    // The copy's server outlives the command: nothing waits on its output.
    auto copy = [](std::vector<std::string> argv, std::string bytes) {
        desktop::RunOptions options;
        options.stdin_data = std::move(bytes);
        options.capture_stdout = options.capture_stderr = false;
        return desktop::run_blocking(argv, options).success();
    };
    ASSERT_TRUE(copy({"/usr/bin/wl-copy"}, "Still on for Tuesday? Grüße"));
    EXPECT_EQ(read_clipboard(), "Still on for Tuesday? Grüße");
    ASSERT_TRUE(copy({"/usr/bin/wl-copy", "--type", "image/png"}, "\x89PNG"));
    EXPECT_EQ(message_of([] { read_clipboard(); }), kClipboardNoText);
    copy({"/usr/bin/wl-copy", "--clear"}, "");
}

}  // namespace
}  // namespace kivo::clipboard_reply
