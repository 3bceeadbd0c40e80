// The clipboard code against the real wl-copy and wl-paste, on a headless sway
// of the test's own. Debian's wl-clipboard 2.1 has no --sensitive: a wrapper
// drops it where the test needs a private copy to go through.

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "desktop/clipboard.hpp"
#include "desktop/hyprctl.hpp"
#include "helpers.hpp"
#include "support/support.hpp"

namespace kivo::desktop {
namespace {

using namespace std::chrono_literals;
using testing::block_on;
using testing::error_of;
namespace fs = std::filesystem;

std::optional<fs::path> find_program(const std::string& name) {
    for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
        fs::path p = fs::path(dir) / name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return std::nullopt;
}

// A headless sway with its own runtime directory. sway refuses to run as
// root, so under root it runs as nobody; root clients still connect.
class HeadlessSway {
public:
    HeadlessSway() {
        auto sway = find_program("sway");
        auto swaymsg = find_program("swaymsg");
        if (!sway || !swaymsg) {
            failure_ = "sway is not installed (scripts/setup installs it)";
            return;
        }
        ::chmod(runtime_.path().c_str(), 0700);
        test::write_file(runtime_.path() / "sway.conf", "xwayland disable\n");
        ::chmod((runtime_.path() / "sway.conf").c_str(), 0644);
        std::vector<std::string> argv{"/usr/bin/env",
                                      "-i",
                                      "PATH=/usr/local/bin:/usr/bin:/bin",
                                      "HOME=" + runtime_.path().string(),
                                      "XDG_RUNTIME_DIR=" + runtime_.path().string(),
                                      "WLR_BACKENDS=headless",
                                      "WLR_LIBINPUT_NO_DEVICES=1",
                                      "WLR_RENDERER=pixman"};
        if (::geteuid() == 0) {
            const passwd* nobody = ::getpwnam("nobody");
            const group* nogroup = ::getgrnam("nogroup");
            if (!nobody || !nogroup) {
                failure_ = "no user nobody to run sway as";
                return;
            }
            if (::chown(runtime_.path().c_str(), nobody->pw_uid, nogroup->gr_gid) != 0) {
                failure_ = "cannot hand the runtime directory to nobody";
                return;
            }
            argv.insert(argv.end(), {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
        }
        argv.insert(argv.end(), {sway->string(), "-c", (runtime_.path() / "sway.conf").string()});
        process_.emplace(argv, log_.path() / "sway.log", log_.path() / "sway.out");

        // Ready once its IPC answers: a SIGTERM before that would be ignored.
        bool ready = test::eventually(
            [&] {
                display_.clear();
                std::string ipc;
                for (const auto& entry : fs::directory_iterator(runtime_.path())) {
                    auto name = entry.path().filename().string();
                    if (name.starts_with("wayland-") && !name.ends_with(".lock")) display_ = name;
                    if (name.starts_with("sway-ipc.")) ipc = entry.path().string();
                }
                if (display_.empty() || ipc.empty()) return false;
                auto r = test::run({swaymsg->string(), "-t", "get_version"},
                                   {.env = {{"SWAYSOCK", ipc}}, .timeout_ms = 2000});
                return r.status == 0;
            },
            20s);
        if (!ready) failure_ = "sway did not start: " + test::read_file(log_.path() / "sway.log");
    }

    ~HeadlessSway() {
        if (process_ && process_->terminate(3s) < 0) process_->signal(SIGKILL);
    }

    const std::string& failure() const { return failure_; }
    fs::path runtime_dir() const { return runtime_.path(); }
    const std::string& display() const { return display_; }

private:
    test::TempDir runtime_;
    test::TempDir log_;
    std::optional<test::BackgroundProcess> process_;
    std::string display_;
    std::string failure_;
};

TEST(RealClipboard, PrivateCopyRestoreAndDebiansRefusalOfSensitive) {
    HeadlessSway sway;
    if (!sway.failure().empty()) GTEST_SKIP() << sway.failure();
    auto wl_copy = find_program("wl-copy");
    ASSERT_TRUE(wl_copy && find_program("wl-paste")) << "scripts/setup installs wl-clipboard";

    test::TempHome home;
    test::ScopedEnv runtime("XDG_RUNTIME_DIR", sway.runtime_dir().string());
    test::ScopedEnv display("WAYLAND_DISPLAY", sway.display());
    test::ScopedEnv no_socket("WAYLAND_SOCKET", std::nullopt);
    test::ScopedEnv no_x("DISPLAY", std::nullopt);

    // Debian's wl-copy refuses the private copy, and says so through its exit.
    EXPECT_EQ(error_of(write_clipboard("private", true)),
              "Private dictation copy failed; wl-copy must support --sensitive");

    test::TempDir wrapper;
    test::write_file(wrapper.path() / "wl-copy",
                     "#!/bin/sh\n"
                     "for a; do shift; [ \"$a\" = --sensitive ] || set -- \"$@\" \"$a\"; done\n"
                     "exec " + wl_copy->string() + " \"$@\"\n");
    ::chmod((wrapper.path() / "wl-copy").c_str(), 0755);
    test::ScopedEnv path("PATH", wrapper.path().string() + ":/usr/local/bin:/usr/bin:/bin");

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

}  // namespace
}  // namespace kivo::desktop
