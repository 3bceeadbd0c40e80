#pragma once
// A paste in a process of its own (driver/paste_driver.cpp) that a test kills
// at a chosen step, as the daemon may be killed (SIGKILL, a crash): shared by
// the tests against the clipboard stand-ins and against the real wl-copy.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "helpers.hpp"
#include "support/support.hpp"

namespace kivo::desktop::testing {

namespace fs = std::filesystem;

// While it lives, this process adopts the orphans of the processes it starts:
// the programs a killed paste had started are then its own to wait for.
class Subreaper {
public:
    Subreaper() : earlier_(children()) { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    Subreaper(const Subreaper&) = delete;
    Subreaper& operator=(const Subreaper&) = delete;

    // Reaps children until none is left but the earlier ones and those
    // `lasting` accepts; false when others still run after `limit`.
    bool settle(const std::function<bool(pid_t)>& lasting, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            for (pid_t pid : children()) {
                if (std::find(earlier_.begin(), earlier_.end(), pid) == earlier_.end())
                    ::waitpid(pid, nullptr, WNOHANG);
            }
            bool others = false;
            for (pid_t pid : children()) {
                bool earlier = std::find(earlier_.begin(), earlier_.end(), pid) != earlier_.end();
                others = others || !(earlier || lasting(pid));
            }
            if (!others) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    std::vector<pid_t> earlier_;
};

// The driver pasting the text of `text_file` (privately or not), killed with
// SIGKILL as soon as `reached` holds, or left to finish when it is empty.
// What it printed; "(killed)" when it was killed before it said anything.
// False in `got_there` when the paste ended before reaching that point.
inline std::string run_paste(const fs::path& work, const fs::path& text_file, bool private_paste,
                             const std::function<bool()>& reached, bool& got_there) {
    const fs::path out = work / "driver.out", err = work / "driver.err";
    test::BackgroundProcess driver({KIVO_PASTE_DRIVER, text_file.string(), private_paste ? "1" : "0"}, err, out);
    got_there = true;
    if (reached) {
        // Ended, but not reaped yet.
        auto ended = [pid = driver.pid()] {
            siginfo_t info{};
            return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
        };
        got_there = test::eventually([&] { return reached() || ended(); }, std::chrono::seconds(20)) && reached();
        driver.signal(SIGKILL);
    }
    driver.wait(std::chrono::seconds(20));
    std::string said = fs::exists(out) ? test::read_file(out) : "";
    return said.empty() ? "(killed)" : said;
}

}  // namespace kivo::desktop::testing
