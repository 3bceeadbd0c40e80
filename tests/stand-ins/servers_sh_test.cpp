// The provider servers from the shell (servers.sh with env.sh), as a
// benchmark script uses them.

#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>

#include "support/support.hpp"

namespace kivo::test {
namespace {

TEST(ServersSh, ServersOnEphemeralPortsStoppedAtExit) {
    TempHome home;
    // A process of the test's own, which the fixture must leave alone.
    BackgroundProcess bystander({"sleep", "60"}, home.home() / "bystander.err");
    auto script = "set -euo pipefail\n"
                  ". '" + (stand_ins_dir() / "env.sh").string() + "' '" KIVO_STAND_IN_BUILDS "/..'\n"
                  ". '" + (stand_ins_dir() / "servers.sh").string() + "'\n"
                  "standin_server chat\n"
                  "standin_server soniox --tls localhost\n"
                  "echo \"$standin_servers_root\"\n"
                  "command -v hyprctl\n"
                  "echo \"$KIVO_CEREBRAS_API_BASE $KIVO_SONIOX_STREAM_BASE\"\n"
                  "echo \"${standin_servers_pids[*]}\"\n"
                  "'" KIVO_PYTHON "' '" + (stand_ins_dir() / "soniox_client.py").string() +
                  "' \"$KIVO_SONIOX_STREAM_BASE/transcribe-websocket\" --config '{}' --frames 3840 | tail -1\n"
                  "standin_cleanup\n";
    auto result = run({"bash", "-c", script});
    ASSERT_EQ(result.status, 0) << result.err;

    std::istringstream lines(result.out);
    std::string servers_root, hyprctl, bases, pids, last;
    std::getline(lines, servers_root);
    std::getline(lines, hyprctl);
    std::getline(lines, bases);
    std::getline(lines, pids);
    std::getline(lines, last);
    EXPECT_EQ(fs::path(hyprctl).filename(), "hyprctl");  // env.sh's stand-ins stay on PATH
    EXPECT_EQ(bases.substr(0, 17), "http://127.0.0.1:");
    EXPECT_NE(bases.find(" wss://localhost:"), std::string::npos);
    EXPECT_NE(last.find("finished"), std::string::npos) << last;

    // Gone at exit: the servers it started and their files; still there: the rest.
    std::istringstream started(pids);
    int pid = 0, count = 0;
    while (started >> pid) {
        ++count;
        EXPECT_TRUE(eventually([pid] { return ::kill(pid, 0) != 0; })) << pid;
    }
    EXPECT_EQ(count, 2);
    EXPECT_FALSE(servers_root.empty());
    EXPECT_FALSE(fs::exists(servers_root));
    EXPECT_EQ(bystander.wait(std::chrono::milliseconds(0)), -1);  // still running
}

}  // namespace
}  // namespace kivo::test
