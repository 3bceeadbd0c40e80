// `kivo daemon` started as the service manager starts it: the built
// executable, stopped with SIGTERM, its log lines read from standard error.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "support/support.hpp"

extern char** environ;

namespace kivo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Daemon {
public:
    // Starts `kivo daemon --port 0 --headless` with KIVO_LOG set to `filter`
    // (unset when nullopt), standard error going to `err_file`.
    Daemon(const fs::path& err_file, std::optional<std::string> filter) {
        test::ScopedEnv log_filter("KIVO_LOG", std::move(filter));
        std::vector<std::string> args = {test::kivo_exe(), "daemon", "--port", "0", "--headless"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("could not start kivo daemon");
    }
    ~Daemon() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Sends SIGTERM and returns the exit status (-1: still running after 10 s).
    int terminate() {
        ::kill(pid_, SIGTERM);
        for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
};

bool eventually(const std::function<bool()>& condition) {
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(DaemonLaunch, ServesSocketCommandsAndCreatesPrivateFiles) {
    test::TempHome home;
    fs::path err = home.home() / "daemon.err";
    Daemon daemon(err, std::nullopt);
    fs::path port_file = home.runtime_dir() / "port";
    ASSERT_TRUE(eventually([&] { return fs::exists(port_file); })) << test::read_file(err);

    // The umask set at entry, not a mode of its own, makes these private.
    EXPECT_EQ(test::file_mode(port_file), 0600u);
    EXPECT_EQ(test::file_mode(home.runtime_dir() / "daemon.lock"), 0600u);

    auto status = test::run_kivo({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out.find('\n'), status.out.size() - 1);
    EXPECT_NE(status.out.find("\"phase\":\"idle\""), std::string::npos) << status.out;
    EXPECT_EQ(status.out.find("\"ok\""), std::string::npos);

    auto item = test::run_kivo({"copy-dictation", ""});
    EXPECT_EQ(item.status, 1);
    EXPECT_EQ(item.err, "Error: Invalid item ID\n");

    EXPECT_EQ(daemon.terminate(), 0);
    EXPECT_FALSE(fs::exists(port_file));
}

TEST(DaemonLaunch, LogFilterComesFromTheEnvironment) {
    struct Case {
        std::optional<std::string> filter;
        bool info_logged;
    };
    const std::vector<Case> cases = {
        {std::nullopt, true},
        {"kivo=nonsense,=,", true},  // unparsable: as with kivo=info
        {"kivo=warn", false},
    };
    for (const auto& c : cases) {
        test::TempHome home;
        fs::path err = home.home() / "daemon.err";
        Daemon daemon(err, c.filter);
        ASSERT_TRUE(eventually([&] { return fs::exists(home.runtime_dir() / "port"); })) << test::read_file(err);
        ASSERT_EQ(daemon.terminate(), 0);
        std::string log = test::read_file(err);
        bool started = log.find(R"("level":"INFO","fields":{"message":"daemon_started","port":)") != std::string::npos &&
                       log.find(R"("target":"kivo::daemon"})") != std::string::npos;
        EXPECT_EQ(started, c.info_logged) << c.filter.value_or("(unset)") << "\n" << log;
        if (!c.info_logged) {
            EXPECT_EQ(log.find("\"INFO\""), std::string::npos) << log;
        }
    }
}

}  // namespace
}  // namespace kivo
