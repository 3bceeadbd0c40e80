// The clipboard code against the real wl-copy and wl-paste, on a headless sway
// of the test's own. Debian's wl-clipboard 2.1 has no --sensitive: a wrapper
// drops it where the test needs a private copy to go through.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "desktop/clipboard.hpp"
#include "desktop/hyprctl.hpp"
#include "helpers.hpp"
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
    block_on(restore_clipboard(text));
    EXPECT_EQ(log.count("clipboard_restore_skipped_newer_selection"), 1);
    EXPECT_EQ(block_on(command_output("wl-paste", read)), text);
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

TEST(RealClipboard, AWriteStartedEarlyTakesTheClipboardOnlyWhenFinished) {
    OnSway on;
    if (on.sway.missing()) GTEST_SKIP() << on.sway.failure();
    ASSERT_EQ(on.sway.failure(), "");
    std::vector<std::string> read{"--type", kTextMime, "--no-newline"};
    block_on(write_clipboard("the user's", false));

    // Started, given time to connect and wait for its input, then dropped:
    // the program is gone and the clipboard is the user's still.
    auto dropped = []() -> runtime::Awaitable<void> {
        ClipboardWrite write(co_await runtime::asio::this_coro::executor, kTextMime, false);
        co_await runtime::sleep_for(std::chrono::milliseconds(300));
    };
    block_on(dropped());
    EXPECT_EQ(block_on(command_output("wl-paste", read)), "the user's");

    auto finished = []() -> runtime::Awaitable<void> {
        ClipboardWrite write(co_await runtime::asio::this_coro::executor, kTextMime, false);
        co_await runtime::sleep_for(std::chrono::milliseconds(300));
        std::vector<std::string> read{"--type", kTextMime, "--no-newline"};
        EXPECT_EQ(co_await command_output("wl-paste", std::move(read)), "the user's");
        co_await std::move(write).finish("dictated");
    };
    block_on(finished());
    EXPECT_EQ(block_on(command_output("wl-paste", read)), "dictated");
}

}  // namespace
}  // namespace kivo::desktop
