#include "desktop/service_manager.hpp"

#include <dirent.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "helpers.hpp"
#include "runtime/task.hpp"
#include "stand-ins/private_bus.hpp"
#include "stand-ins/stand_ins.hpp"
#include "stand-ins/user_manager.hpp"
#include "support/support.hpp"

namespace kivo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::block_on;
using testing::error_of;

// Far below sd-bus's own 90 s wait for a bus that accepted the connection:
// a hand-over that took this long was not bounded.
constexpr auto kUnbounded = 20s;

// A process to hand over, which runs until ended.
struct Sleeper {
    test::BackgroundProcess process;
    explicit Sleeper(const fs::path& dir) : process({"sleep", "600"}, dir / "sleep.err") {}
    pid_t pid() const { return process.pid(); }
    ~Sleeper() { process.signal(SIGKILL), process.wait(); }
};

std::string hand_over(const std::string& unit, std::vector<pid_t> pids) {
    return error_of(start_user_scope(unit, "Clipboard kept by Kivo", std::move(pids)));
}

int threads_of_this_process() {
    int n = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    while (auto* entry = ::readdir(tasks)) n += entry->d_name[0] != '.';
    ::closedir(tasks);
    return n;
}

class ServiceManager : public ::testing::Test {
protected:
    test::StandIns desktop;
    fs::path dir = desktop.state_dir();
    void address(std::optional<std::string> address) {
        bus_env.reset();
        bus_env.emplace("DBUS_SESSION_BUS_ADDRESS", std::move(address));
    }
    std::optional<test::ScopedEnv> bus_env;
    test::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", std::nullopt};
};

// Every way the manager cannot be reached or refuses says why, and none
// takes longer than the hand-over's bound.
TEST_F(ServiceManager, SaysWhyAScopeWasNotStartedAndNeverWaitsPastItsBound) {
    Sleeper sleeper(dir);
    std::optional<test::UserManager> manager;
    std::optional<test::BrokenBusSocket> socket;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string error;  // what the error starts with
    };
    const Case cases[] = {
        {"no bus address", [&] { address(std::nullopt); },
         "could not reach the service manager: no session bus address"},
        {"an address the bus library cannot read", [&] { address("garbage"); },
         "could not reach the service manager: the session bus address is not valid"},
        {"an address of an unknown kind", [&] { address("carrier-pigeon:path=/x"); },
         "could not reach the service manager: the session bus address is not valid"},
        {"nothing at the address", [&] { address("unix:path=" + (dir / "none").string()); },
         "could not reach the service manager: the session bus refused the connection (No such file"},
        {"a socket nobody listens on",
         [&] {
             socket.emplace(dir / "refusing", false);
             address(socket->address());
         },
         "could not reach the service manager: the session bus refused the connection (Connection refused)"},
        {"a socket that accepts and never answers",
         [&] {
             socket.emplace(dir / "hung", true);
             address(socket->address());
         },
         "could not reach the service manager: the session bus did not answer within 2 s"},
        {"a bus daemon that is stopped",
         [&] {
             socket.reset();
             manager.emplace(dir);
             manager->bus().pause();
         },
         "could not reach the service manager: the session bus did not answer within 2 s"},
        {"a bus without the manager",
         [&] {
             manager->bus().resume();
             manager->stop();
         },
         "could not reach the service manager: none on the session bus"},
        {"a manager slow to answer",
         [&] {
             manager.emplace(dir);
             desktop.fixture("systemd.until", (dir / "answer").string());
         },
         "service manager timed out"},
        {"a manager whose job does not end in time",
         [&] {
             test::write_file(dir / "answer", "");
             desktop.remove_fixture("systemd.until");
             desktop.fixture("systemd.job_delay_ms", "5000");
         },
         "service manager timed out"},
        {"a manager that refuses the name",
         [&] {
             desktop.remove_fixture("systemd.job_delay_ms");
             ASSERT_EQ(hand_over("kivo-clipboard-taken.scope", {sleeper.pid()}), "(no error)");
         },
         "service manager refused the scope: Unit kivo-clipboard-taken.scope already exists."},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // Each its own name, but the last: a manager that still has an
        // earlier call may yet start its unit.
        const std::string unit = &c == &cases[std::size(cases) - 1] ? "kivo-clipboard-taken.scope"
                                                                     : "kivo-clipboard-" + std::to_string(++n) + ".scope";
        const auto start = std::chrono::steady_clock::now();
        auto error = hand_over(unit, {sleeper.pid()});
        EXPECT_LT(std::chrono::steady_clock::now() - start, kUnbounded);
        EXPECT_THAT(error, ::testing::StartsWith(c.error));
    }
}

// A bus that hangs holds one thread of its own and nothing else: the
// blocking pool keeps serving, hand-overs asked for meanwhile are given up
// within their bound, and once the bus answers again the next one goes
// through.
TEST_F(ServiceManager, AHungBusHoldsOneThreadAndNoHandOverWaitsPastItsBound) {
    Sleeper sleeper(dir);
    test::UserManager manager(dir);
    ASSERT_EQ(hand_over("kivo-clipboard-first.scope", {sleeper.pid()}), "(no error)");
    auto executor = testing::test_runtime().executor();
    // More blocking work than the pool has threads: they are all started.
    auto fill_the_pool = [&] {
        std::vector<runtime::Task<int>> blocking;
        for (int i = 0; i < 32; ++i) {
            auto job = [i] {
                std::this_thread::sleep_for(5ms);
                return i;
            };
            blocking.push_back(runtime::spawn(executor, runtime::spawn_blocking(std::move(job))));
        }
        return blocking;
    };
    for (auto& job : fill_the_pool()) block_on(job.join());
    const int threads = threads_of_this_process();
    test::BrokenBusSocket hung(dir / "hung", true);
    address(hung.address());

    std::vector<runtime::Task<void>> hand_overs;
    for (int i = 0; i < 12; ++i)
        hand_overs.push_back(runtime::spawn(executor, start_user_scope("kivo-clipboard-hung-" + std::to_string(i) +
                                                                           ".scope",
                                                                       "d", {sleeper.pid()})));
    // Meanwhile the pool serves as before.
    auto blocking = fill_the_pool();
    const auto start = std::chrono::steady_clock::now();
    for (auto& job : blocking) {
        auto done = job.wait_for(kUnbounded);
        EXPECT_TRUE(block_on(std::move(done)));
    }
    std::vector<std::string> errors;
    for (auto& task : hand_overs) {
        auto done = task.wait_for(kUnbounded);
        ASSERT_TRUE(block_on(std::move(done)));
        try {
            std::rethrow_exception(task.error());
        } catch (const Error& e) {
            errors.push_back(e.message());
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, kUnbounded);
    EXPECT_LE(threads_of_this_process(), threads);
    for (const auto& error : errors)
        EXPECT_THAT(error, ::testing::AnyOf("could not reach the service manager: the session bus did not answer "
                                            "within 2 s",
                                            "an earlier hand-over to the service manager is still running"));
    EXPECT_EQ(errors.size(), hand_overs.size());

    bus_env.reset();
    EXPECT_EQ(hand_over("kivo-clipboard-after.scope", {sleeper.pid()}), "(no error)");
}

// A bus daemon killed and started again (at the same address) breaks the
// kept connection: the first hand-over after it still goes through.
TEST_F(ServiceManager, TheFirstHandOverAfterTheBusRestartedGoesThrough) {
    Sleeper sleeper(dir);
    test::UserManager manager(dir);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(hand_over("kivo-clipboard-" + std::to_string(i) + "-a.scope", {sleeper.pid()}), "(no error)");
        manager.restart_bus();
        EXPECT_EQ(hand_over("kivo-clipboard-" + std::to_string(i) + "-b.scope", {sleeper.pid()}), "(no error)");
    }
}

// A process that ends around its hand-over (a copy made right after a
// paste ends the previous clipboard's server) leaves no scope behind, also
// with a manager that misses that the scope it started is empty; and a
// hand-over is reported done only once the manager's job has run. Seeded
// random sequences of when the process ends and when the job runs.
TEST_F(ServiceManager, NoScopeOutlivesItsProcessAndDoneMeansTheJobRan) {
    test::UserManager manager(dir);
    const auto seed = static_cast<unsigned>(std::random_device{}());
    std::mt19937 random(seed);
    std::ostringstream sequence;
    for (int i = 0; i < 40; ++i) {
        const bool linger = random() % 2 == 0;
        const int job_delay = static_cast<int>(random() % 15);
        const int end_after = static_cast<int>(random() % 25) - 5;  // < 0: never, until checked
        sequence << "[linger " << linger << " job " << job_delay << "ms end " << end_after << "ms] ";
        SCOPED_TRACE("seed " + std::to_string(seed) + ": " + sequence.str());
        if (linger) desktop.fixture("systemd.linger", "");
        else desktop.remove_fixture("systemd.linger");
        desktop.fixture("systemd.job_delay_ms", std::to_string(job_delay));
        std::optional<Sleeper> sleeper(std::in_place, dir);
        const pid_t pid = sleeper->pid();
        std::thread ender;
        if (end_after >= 0)
            ender = std::thread([&, end_after] {
                std::this_thread::sleep_for(std::chrono::milliseconds(end_after));
                sleeper->process.signal(SIGKILL);
            });
        const std::string unit = "kivo-clipboard-" + std::to_string(pid) + "-" + std::to_string(i) + ".scope";
        auto error = hand_over(unit, {pid});
        const auto state = manager.loaded();
        if (ender.joinable()) ender.join();
        if (error == "(no error)") {
            ASSERT_TRUE(!state.contains(unit) || state.at(unit) == "running") << state.at(unit);
        } else {
            ASSERT_EQ(error, "process gone");
            ASSERT_GE(end_after, 0);
        }
        sleeper.reset();
        ASSERT_TRUE(test::eventually([&] { return manager.loaded().empty(); }))
            << ::testing::PrintToString(manager.loaded());
    }
}

TEST(UserBusAddress, IsTheSessionBusOrTheRuntimeDirectorysSocket) {
    EXPECT_EQ(user_bus_address("unix:path=/a", "/run/user/1"), "unix:path=/a");
    EXPECT_EQ(user_bus_address(nullptr, "/run/user/1"), "unix:path=/run/user/1/bus");
    EXPECT_EQ(user_bus_address(nullptr, "/tmp/a b;c"), "unix:path=/tmp/a%20b%3bc/bus");
    EXPECT_EQ(user_bus_address(nullptr, nullptr), std::nullopt);
}

}  // namespace
}  // namespace kivo::desktop
