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

// Starts `kivo daemon --port 0 --headless` with KIVO_LOG set to `filter`
// (unset when nullopt), standard error going to `err_file`.
test::BackgroundProcess start_daemon(const fs::path& err_file, std::optional<std::string> filter) {
    test::ScopedEnv log_filter("KIVO_LOG", std::move(filter));
    return test::BackgroundProcess({test::kivo_exe(), "daemon", "--port", "0", "--headless"}, err_file);
}

using test::eventually;

TEST(DaemonLaunch, ServesSocketCommandsAndCreatesPrivateFiles) {
    test::TempHome home;
    fs::path err = home.home() / "daemon.err";
    auto daemon = start_daemon(err, std::nullopt);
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
        auto daemon = start_daemon(err, c.filter);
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
