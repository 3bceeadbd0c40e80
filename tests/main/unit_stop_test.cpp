// A stop of Kivo's unit, acted out: the daemon and everything it starts run
// in a control group of their own, as systemd runs a unit; the stop sends
// SIGTERM to every process of that group and SIGKILL to what is left, as
// systemd does with its default KillMode=control-group, or SIGTERM to the
// daemon alone and SIGKILL to what is left once it has exited, as with the
// installed unit's KillMode=mixed. The service manager
// is the user manager's stand-in on a bus of the test's own, which moves the
// processes of a new scope into a control group beside the unit's, as the
// manager does. What Kivo left on the clipboard is then read from outside
// the unit.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "desktop_daemon.hpp"
#include "stand-ins/user_manager.hpp"
#include "support/headless_sway.hpp"
#include "support/support.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::client;
using test::eventually;
using test::final_tokens;

// The processes of a control group, read from its cgroup.procs.
std::vector<pid_t> procs(const fs::path& group) {
    std::vector<pid_t> out;
    std::ifstream in(group / "cgroup.procs");
    for (long pid; in >> pid;) out.push_back(static_cast<pid_t>(pid));
    return out;
}

// A process's command name; empty once it is gone.
std::string comm(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Where the cgroup v2 hierarchy is mounted and where in it this process runs.
std::optional<fs::path> own_cgroup() {
    std::ifstream mounts("/proc/self/mountinfo");
    std::optional<fs::path> mount;
    for (std::string line; std::getline(mounts, line);) {
        // ... mount-point options - fstype source ...
        std::istringstream fields(line);
        std::string skip, point, word;
        fields >> skip >> skip >> skip >> skip >> point;
        while (fields >> word && word != "-") {
        }
        if (fields >> word && word == "cgroup2") mount = point;
    }
    std::ifstream self("/proc/self/cgroup");
    for (std::string line; mount && std::getline(self, line);)
        if (line.starts_with("0::")) return *mount / fs::path(line.substr(3)).relative_path();
    return std::nullopt;
}

// A control group of the test's own with two below it: `unit`, the one
// systemd gives Kivo's unit, and `scopes`, where the stand-in manager puts
// the scopes it starts. failure() says why there is none (no cgroup v2, or no
// right to make one here).
class UnitCgroup {
public:
    UnitCgroup() {
        auto base = own_cgroup();
        if (!base) {
            failure_ = "no cgroup v2 hierarchy is mounted";
            return;
        }
        static int made = 0;
        root_ = *base / ("kivo-unit-test-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
        for (const auto& dir : {root_, unit(), scopes()}) {
            if (::mkdir(dir.c_str(), 0755) != 0) {
                failure_ = "cannot make a control group under " + base->string() + ": " + std::strerror(errno);
                return;
            }
        }
    }
    ~UnitCgroup() {
        if (root_.empty()) return;
        std::vector<fs::path> groups{unit()};
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(scopes(), ec))
            if (entry.is_directory()) groups.push_back(entry.path());
        for (const auto& group : groups) {
            end(group, SIGKILL, 5s);
            ::rmdir(group.c_str());
        }
        ::rmdir(scopes().c_str());
        ::rmdir(root_.c_str());
    }
    UnitCgroup(const UnitCgroup&) = delete;
    UnitCgroup& operator=(const UnitCgroup&) = delete;

    const std::string& failure() const { return failure_; }
    fs::path unit() const { return root_ / "unit"; }
    fs::path scopes() const { return root_ / "scopes"; }

    // A shell that moves itself into the unit's group, then becomes the daemon.
    std::vector<std::string> launcher() const {
        return {"/bin/sh", "-c", "echo $$ >'" + (unit() / "cgroup.procs").string() + "' && exec \"$@\"", "sh"};
    }

    // The stop of the unit: SIGTERM to every process in it, then, after at
    // most `grace`, SIGKILL to every one left. True when the group is empty.
    bool stop_unit(std::chrono::milliseconds grace) const {
        if (end(unit(), SIGTERM, grace)) return true;
        return end(unit(), SIGKILL, 5s);
    }
    // KillMode=mixed: SIGTERM to the main process `daemon` alone; once it has
    // exited (at most `grace`), SIGKILL to every process left. The daemon's
    // exit status, or -1 when it outlived `grace`.
    int stop_unit_mixed(test::BackgroundProcess& daemon, std::chrono::milliseconds grace,
                        const std::function<void()>& meanwhile = {}) const {
        daemon.signal(SIGTERM);
        if (meanwhile) meanwhile();
        int status = daemon.wait(grace);
        end(unit(), SIGKILL, 5s);
        return status;
    }

private:
    // Sends `sig` once to each process of `group`, processes started
    // meanwhile too, until it is empty or `limit` passes.
    static bool end(const fs::path& group, int sig, std::chrono::milliseconds limit) {
        std::set<pid_t> signalled;
        return eventually(
            [&] {
                auto left = procs(group);
                for (pid_t pid : left)
                    if (signalled.insert(pid).second) ::kill(pid, sig);
                return left.empty();
            },
            limit);
    }

    fs::path root_;
    std::string failure_;
};

class UnitStop : public test::DesktopDaemon {
protected:
    UnitStop() {
        desktop.clients({client("0x1a", "foot")});
        desktop.active("0x1a");
        soniox.script(final_tokens("Hello world."));
        test::write_file(fs::path(std::getenv("XDG_STATE_HOME")) / "omarchy/clipboard-history.json",
                         R"([{"type": "text", "text": "from before"}])");
    }
    test::UserManager manager{desktop.state_dir()};
};

// The clipboard a dictation leaves outlives the unit: the user's own text put
// back after a private paste, the dictation after a plain one; on the
// clipboard stand-ins (whose selection ends with the wl-copy server that
// serves it) and on a real clipboard.
TEST_F(UnitStop, WhatKivoLeftOnTheClipboardOutlivesItsUnit) {
    struct Case {
        const char* name;
        bool private_paste;
        bool real_clipboard;
        const char* left;  // on the clipboard after the paste, and after the stop
    };
    const Case cases[] = {
        {"private paste", true, false, "from before"},
        {"plain paste", false, false, "Hello world."},
        // Debian's wl-clipboard 2.1 has no --sensitive: only a plain paste.
        {"plain paste on a real clipboard", false, true, "Hello world."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UnitCgroup cgroup;
        if (!cgroup.failure().empty()) GTEST_SKIP() << cgroup.failure();
        std::optional<test::HeadlessSway> sway;
        std::optional<test::ScopedEnv> display, no_socket, no_x;
        if (c.real_clipboard) {
            sway.emplace();
            if (sway->missing()) GTEST_SKIP() << sway->failure();
            ASSERT_EQ(sway->failure(), "");
            desktop.remove("wl-copy");
            desktop.remove("wl-paste");
            display.emplace("WAYLAND_DISPLAY", (sway->runtime_dir() / sway->display()).string());
            no_socket.emplace("WAYLAND_SOCKET", std::nullopt);
            no_x.emplace("DISPLAY", std::nullopt);
            // What the user had copied (its server keeps standard error open).
            ASSERT_EQ(test::run({"sh", "-c", "wl-copy 'from before' 2>/dev/null"}).status, 0);
        } else {
            // The wl-copy stand-in forks a server that serves the clipboard, as the real one does.
            desktop.fixture("wl-copy.serve", "");
        }
        desktop.fixture("systemd.cgroup", cgroup.scopes().string() + "\n");
        launcher = cgroup.launcher();
        fs::remove(home.runtime_dir() / "port");
        start(Json{{"private_clipboard_enabled", c.private_paste}});

        const auto received = desktop.received("0x1a").size();
        dictate();
        EXPECT_EQ(finished()["phase"], "idle");
        EXPECT_EQ(desktop.received("0x1a").substr(received), "Hello world.");
        ASSERT_TRUE(eventually([&] { return !events("clipboard_kept").empty(); }, 20s)) << log();
        auto read = [] { return test::run({"wl-paste", "--no-newline"}); };
        EXPECT_EQ(read().out, c.left);

        // The recorder stays in the unit, the clipboard's server does not.
        std::vector<std::string> running;
        for (pid_t pid : procs(cgroup.unit())) running.push_back(comm(pid));
        EXPECT_NE(std::find(running.begin(), running.end(), "pw-record"), running.end());
        EXPECT_EQ(std::find(running.begin(), running.end(), "wl-copy"), running.end());

        ASSERT_TRUE(cgroup.stop_unit(10s)) << "the unit's processes outlived its stop";
        EXPECT_EQ(daemon->wait(), 0) << "SIGTERM ends the daemon cleanly";
        daemon.reset();
        // What is left runs in the scope: the server of the clipboard, nothing else.
        auto unit = events("clipboard_kept").back()["unit"].get<std::string>();
        auto kept = procs(cgroup.scopes() / unit);
        ASSERT_FALSE(kept.empty());
        for (pid_t pid : kept) EXPECT_EQ(comm(pid), "wl-copy");
        auto after = read();
        EXPECT_EQ(after.out, c.left) << after.err;
        if (c.real_clipboard) {
            // The real server removes its buffer in the temporary directory
            // only when another client takes the clipboard, never when killed.
            auto cleared = test::run({"wl-copy", "--clear"});
            EXPECT_EQ(cleared.status, 0) << cleared.err;
            EXPECT_TRUE(eventually([&] { return procs(cgroup.scopes() / unit).empty(); }, 10s));
        }

        desktop.remove_fixture("systemd.cgroup");
        desktop.remove_fixture("wl-copy.serve");
        if (c.real_clipboard) {
            desktop.add("wl-copy");
            desktop.add("wl-paste");
        }
        test::write_file(log_path(), "");
    }
}

// With the installed unit (KillMode=mixed), a stop the moment a paste's
// wl-copy started, before the daemon could hand it over: the daemon hands
// over what it still serves before it exits, and the clipboard keeps the
// dictation.
TEST_F(UnitStop, AStopRightAfterAPastesWlCopyKeepsTheClipboard) {
    UnitCgroup cgroup;
    if (!cgroup.failure().empty()) GTEST_SKIP() << cgroup.failure();
    desktop.fixture("wl-copy.serve", "");
    desktop.fixture("systemd.cgroup", cgroup.scopes().string() + "\n");
    // The paste's wl-copy takes the clipboard only once this file exists.
    const auto go = home.home() / "wl-copy-go";
    desktop.fixture("wl-copy.until", go.string() + "\n");
    launcher = cgroup.launcher();
    start(Json{{"private_clipboard_enabled", false}});

    const auto copies = desktop.calls_of("wl-copy").size();
    dictate();
    ASSERT_TRUE(eventually([&] { return desktop.calls_of("wl-copy").size() > copies; }, 20s)) << log();
    // wl-copy goes on by itself while the daemon stops.
    const int status = cgroup.stop_unit_mixed(*daemon, 20s, [&] { test::write_file(go, ""); });
    EXPECT_EQ(status, 0) << log();
    daemon.reset();
    ASSERT_FALSE(events("clipboard_kept").empty()) << log();
    auto unit = events("clipboard_kept").back()["unit"].get<std::string>();
    auto kept = procs(cgroup.scopes() / unit);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(test::run({"wl-paste", "--no-newline"}).out, "Hello world.");
}

// What the daemon still serves unkept at a stop (no manager answered at the
// paste) is handed over before it exits, once a manager answers.
TEST_F(UnitStop, WhatWasNotKeptAtThePasteIsKeptAtTheStop) {
    UnitCgroup cgroup;
    if (!cgroup.failure().empty()) GTEST_SKIP() << cgroup.failure();
    desktop.fixture("wl-copy.serve", "");
    desktop.fixture("systemd.cgroup", cgroup.scopes().string() + "\n");
    launcher = cgroup.launcher();
    manager.stop();
    start(Json{{"private_clipboard_enabled", false}});

    dictate();
    EXPECT_EQ(finished()["phase"], "idle");
    ASSERT_TRUE(eventually([&] { return !events("clipboard_not_kept").empty(); }, 20s)) << log();
    manager.restart_bus();
    EXPECT_EQ(cgroup.stop_unit_mixed(*daemon, 20s), 0) << log();
    daemon.reset();
    ASSERT_FALSE(events("clipboard_kept").empty()) << log();
    EXPECT_FALSE(procs(cgroup.scopes() / events("clipboard_kept").back()["unit"].get<std::string>()).empty());
    EXPECT_EQ(test::run({"wl-paste", "--no-newline"}).out, "Hello world.");
}

}  // namespace
}  // namespace kivo
