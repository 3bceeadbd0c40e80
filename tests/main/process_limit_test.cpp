// A full process table: the daemon runs as an account of its own whose
// process limit (RLIMIT_NPROC, which counts an account's tasks and holds
// nothing back from root) leaves room for fewer tasks than it wants, or for a
// few more than it runs, so that a thread or program it needs is refused. The
// operation that needed it fails with its message; the daemon never aborts,
// keeps answering, and obeys SIGTERM.

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "desktop_daemon.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

// The account's tasks (processes and their threads) running now.
std::size_t tasks_of(unsigned uid) {
    std::size_t tasks = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream status(entry.path() / "status");
        bool ours = false;
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("Uid:")) ours = std::stoul(line.substr(4)) == uid;
            if (ours && line.starts_with("Threads:")) tasks += std::stoul(line.substr(8));
        }
    }
    return tasks;
}

void chown_tree(const fs::path& root, unsigned uid) {
    ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0);
    for (const auto& entry : fs::recursive_directory_iterator(root))
        ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0);
}

class ProcessLimit : public test::DesktopDaemon {
protected:
    ProcessLimit() {
        desktop.clients({test::client("0x1a", "foot")});
        desktop.active("0x1a");
        soniox.script(test::final_tokens("Hello world."));
        test::write_file(home.config_dir() / "keys.env", keys);
        fs::permissions(home.config_dir() / "keys.env", fs::perms::owner_read | fs::perms::owner_write);
    }

    std::vector<std::string> as_account(std::vector<std::string> argv) const {
        const auto id = std::to_string(uid);
        argv.insert(argv.begin(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
        return argv;
    }

    // The daemon, limited to `tasks` tasks of its account when given.
    void start_as_account(std::optional<std::size_t> tasks = std::nullopt) {
        chown_tree(home.home(), uid);
        chown_tree(desktop.bin_dir().parent_path(), uid);
        fs::remove(home.runtime_dir() / "port");
        auto argv = as_account({test::kivo_exe(), "daemon", "--port", "0"});
        if (tasks) argv.insert(argv.begin(), {"prlimit", "--nproc=" + std::to_string(*tasks)});
        daemon.emplace(argv, log_path());
    }
    bool started() {
        return eventually([&] { return fs::exists(home.runtime_dir() / "port"); }, 20s);
    }

    test::RunResult kivo(const std::string& command) { return test::run(as_account({test::kivo_exe(), command})); }
    Json account_status() {
        auto r = kivo("status");
        auto parsed = Json::parse(r.out, nullptr, false);
        return r.status == 0 && parsed.is_object() ? parsed : Json{{"unanswered", r.out + r.err}};
    }

    // Its tasks once it has settled after its start.
    std::size_t settled_tasks() {
        std::size_t tasks = 0;
        eventually([&] {
            auto before = tasks_of(uid);
            std::this_thread::sleep_for(300ms);
            tasks = tasks_of(uid);
            return tasks == before;
        });
        return tasks;
    }

    const unsigned uid = test::unused_uid();
};

TEST_F(ProcessLimit, RefusedThreadsAndProgramsFailWhatNeedsThemAndTheDaemonStaysInCharge) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as an account of its own";
    // What it runs when nothing is refused: its main thread (and a
    // sanitizer's), the runtime's two threads, the blocking pool's eight,
    // the warm recorder and its reader.
    start_as_account();
    ASSERT_TRUE(started()) << log();
    const std::size_t own = settled_tasks();
    ASSERT_EQ(daemon->terminate(), 0) << log();
    daemon.reset();

    struct Case {
        const char* name;
        std::size_t tasks;
        bool starts;
        bool pool;   // the blocking pool has a thread: a settings reload goes through
        bool press;  // the dictation starts: it needs programs (Hyprland's, the recorder)
        std::string logged = {};
    };
    const Case cases[] = {
        {"room for one of the runtime's threads", own - 11, false, false, false},
        {"no room for the blocking pool", own - 10, true, false, false},
        {"room for three of the blocking pool's threads", own - 7, true, true, false},
        {"room for the warm recorder, none for its reader", own - 1, true, true, false,
         R"("message":"warm_capture_start_failed","error":"Could not start a thread")"},
        {"room for its own tasks, none for a program", own, true, true, false},
        {"room for a few programs", own + 3, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_as_account(c.tasks);
        if (!c.starts) {
            EXPECT_EQ(daemon->wait(20s), 1);
            EXPECT_TRUE(log().ends_with("Error: Could not start a thread\n\nCaused by:\n    " +
                                        std::string(std::strerror(EAGAIN)) + "\n"))
                << log();
            daemon.reset();
            continue;
        }
        ASSERT_TRUE(started()) << log();
        auto reload = kivo("reload-config");
        EXPECT_EQ(reload.status == 0 ? reload.out : reload.err,
                  c.pool ? "{\"ok\":true}\n" : "Error: Could not start a thread\n");
        auto press = kivo("press");
        EXPECT_EQ(press.status == 0, c.press) << press.err;
        if (press.status == 0) {
            EXPECT_EQ(press.out, "{\"ok\":true}\n");
            std::this_thread::sleep_for(test::kHold);
            auto release = kivo("release");
            EXPECT_EQ(release.status, 0) << release.err;
        } else {
            // Refused as any failed dictation is, with its sentence.
            EXPECT_TRUE(press.err.starts_with("Error: ")) << press.err;
            EXPECT_EQ(account_status()["phase"], "error");
        }
        // The dictation ends, and the daemon answers all along.
        Json status;
        EXPECT_TRUE(eventually([&] {
            status = account_status();
            auto phase = status.value("phase", "");
            return phase == "idle" || phase == "held" || phase == "error";
        }, 30s)) << status.dump();
        EXPECT_TRUE(status.contains("phase")) << status.dump();
        if (!c.logged.empty()) {
            // Which thread meets the limit first depends on whether the
            // blocking pool (which goes on short and asks again later) or
            // the warm recorder starts first; either way the refusal is the
            // failure of what needed the thread.
            EXPECT_TRUE(log().find(c.logged) != std::string::npos ||
                        log().find(R"("message":"action_failed","action":"press")") != std::string::npos)
                << log();
        }
        EXPECT_EQ(daemon->terminate(10s), 0) << log();
        EXPECT_EQ(log().find("terminate called"), std::string::npos) << log();
        daemon.reset();
    }
}

}  // namespace
}  // namespace kivo
