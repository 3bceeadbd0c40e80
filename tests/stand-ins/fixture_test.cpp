// The shell fixture (fixture.sh) as a benchmark script uses it.

#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>

#include "support/support.hpp"

namespace kivo::test {
namespace {

TEST(ShellFixture, ServersOnEphemeralPortsStoppedAtExit) {
    TempHome home;
    // A process of the test's own, which the fixture must leave alone.
    BackgroundProcess bystander({"sleep", "60"}, home.home() / "bystander.err");
    auto script = "set -euo pipefail\n"
                  "source '" + (stand_ins_dir() / "fixture.sh").string() + "'\n"
                  "standin_begin hyprctl\n"
                  "standin_server chat\n"
                  "standin_server soniox --tls localhost\n"
                  "echo \"$HOME\"\n"
                  "command -v hyprctl\n"
                  "echo \"$KIVO_CEREBRAS_API_BASE $KIVO_SONIOX_STREAM_BASE\"\n"
                  "echo \"${standin_pids[*]}\"\n"
                  "'" KIVO_PYTHON "' '" + (stand_ins_dir() / "soniox_client.py").string() +
                  "' \"$KIVO_SONIOX_STREAM_BASE/transcribe-websocket\" --config '{}' --frames 3840 | tail -1\n";
    auto result = run({"bash", "-c", script});
    ASSERT_EQ(result.status, 0) << result.err;

    std::istringstream lines(result.out);
    std::string temporary_home, hyprctl, bases, pids, last;
    std::getline(lines, temporary_home);
    std::getline(lines, hyprctl);
    std::getline(lines, bases);
    std::getline(lines, pids);
    std::getline(lines, last);
    EXPECT_EQ(hyprctl, fs::path(temporary_home).parent_path() / "bin" / "hyprctl");
    EXPECT_EQ(bases.substr(0, 17), "http://127.0.0.1:");
    EXPECT_NE(bases.find(" wss://localhost:"), std::string::npos);
    EXPECT_NE(last.find("finished"), std::string::npos) << last;

    // Gone: the servers it started and its temporary tree; still there: the rest.
    std::istringstream started(pids);
    int pid = 0, count = 0;
    while (started >> pid) {
        ++count;
        EXPECT_TRUE(eventually([pid] { return ::kill(pid, 0) != 0; })) << pid;
    }
    EXPECT_EQ(count, 2);
    EXPECT_FALSE(fs::exists(fs::path(temporary_home).parent_path()));
    EXPECT_EQ(bystander.wait(std::chrono::milliseconds(0)), -1);  // still running
}

}  // namespace
}  // namespace kivo::test
