// The daemon raises its own soft descriptor limit; the programs it starts get
// the one it was started with.

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "desktop_daemon.hpp"

namespace kivo::test {
namespace {

// The soft "Max open files" of a process, as /proc shows it.
std::string soft_open_files(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Max open files")) continue;
        std::istringstream fields(line.substr(std::string_view("Max open files").size()));
        std::string soft;
        fields >> soft;
        return soft;
    }
    return "";
}

// The children of `parent` whose program is `name`.
std::vector<int> children_named(int parent, const std::string& name) {
    std::vector<int> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) continue;
        if (line.substr(open + 1, close - open - 1) != name) continue;
        if (std::stoi(line.substr(close + 4)) == parent) out.push_back(std::stoi(entry.path().filename()));
    }
    return out;
}

class DescriptorLimit : public DesktopDaemon {};

TEST_F(DescriptorLimit, ProgramsTheDaemonStartsKeepTheLimitItWasStartedWith) {
    rlimit ours{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
    ASSERT_GT(ours.rlim_max, 256u);
    const rlim_t started = std::min<rlim_t>(1000, ours.rlim_max / 2);
    const std::string hard = ours.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(ours.rlim_max);
    // The submap check at start-up runs hyprctl, which starts this script: it
    // reports the limit it inherited from the hyprctl the daemon started.
    desktop.fixture("hyprctl.submap.spawn", "ulimit -Sn\n");
    {
        rlimit lowered = ours;
        lowered.rlim_cur = started;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        start();
        ::setrlimit(RLIMIT_NOFILE, &ours);
    }
    ASSERT_TRUE(daemon);
    EXPECT_EQ(soft_open_files(daemon->pid()), hard) << "the daemon raised its own";

    const auto report = desktop.state_dir() / "hyprctl.submap.spawn.log";
    ASSERT_TRUE(eventually([&] { return fs::exists(report) && !read_file(report).empty(); })) << log();
    EXPECT_EQ(read_file(report), std::to_string(started) + "\n");

    // The warm recorder, which runs as long as the daemon is idle.
    std::vector<int> recorders;
    ASSERT_TRUE(eventually([&] { return !(recorders = children_named(daemon->pid(), "pw-record")).empty(); }))
        << log();
    EXPECT_EQ(soft_open_files(recorders.front()), std::to_string(started));
}

}  // namespace
}  // namespace kivo::test
