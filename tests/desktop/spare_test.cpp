#include "desktop/spare.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/process.hpp"
#include "helpers.hpp"
#include "support/support.hpp"

namespace kivo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#if defined(__x86_64__)

RunResult run_from(bool from_spare, std::vector<std::string> argv, RunOptions options = {}) {
    options.from_spare = from_spare;
    return run_blocking(argv, options);
}

// Makes sure spares are kept (they are made on a thread of their own after
// the first request), and returns the one the next run will take.
pid_t next_spare() {
    if (spare::kept_spares().empty()) (void)run_from(true, {"true"});
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (spare::kept_spares().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    auto kept = spare::kept_spares();
    return kept.empty() ? -1 : kept.front();
}

bool kept(pid_t pid) {
    auto spares = spare::kept_spares();
    return std::find(spares.begin(), spares.end(), pid) != spares.end();
}

TEST(SpareProcess, AProgramRunsFromASpareAsItWouldFromPosixSpawn) {
    // Each case runs both ways; the program sees the same thing.
    struct Case {
        std::vector<std::string> argv;
        RunOptions options;
    };
    RunOptions with_input;
    with_input.stdin_data = "typed text\n";
    RunOptions with_env;
    with_env.env = {{"KIVO_SPARE_PROBE", "set"}, {"HOME", std::nullopt}};
    const std::vector<Case> cases = {
        {{"sh", "-c", "echo out; echo err >&2; exit 3"}, {}},
        {{"cat"}, with_input},
        {{"sh", "-c", "echo ${KIVO_SPARE_PROBE:-unset} ${HOME:-no-home}"}, with_env},
        {{"sh", "-c", "grep -E '^SigBlk' /proc/self/status"}, {}},
        {{"sh", "-c", "readlink /proc/self/fd/0"}, {}},
        // Our working directory at the request, not the spare's at its making.
        {{"sh", "-c", "pwd"}, {}},
    };
    test::TempDir dir;
    const fs::path before = fs::current_path();
    for (const auto& c : cases) {
        fs::current_path(before);
        pid_t spare = next_spare();
        ASSERT_GT(spare, 0);
        fs::current_path(dir.path());
        RunResult usual = run_from(false, c.argv, c.options);
        RunResult spared = run_from(true, c.argv, c.options);
        EXPECT_FALSE(kept(spare)) << "the run took the spare";
        EXPECT_EQ(spared.status.code, usual.status.code) << c.argv.back();
        EXPECT_EQ(spared.status.signal, usual.status.signal) << c.argv.back();
        EXPECT_EQ(spared.out, usual.out) << c.argv.back();
        EXPECT_EQ(spared.err, usual.err) << c.argv.back();
    }
    fs::current_path(before);
}

TEST(SpareProcess, TheProgramGetsNoSignalIgnoredNorADescriptorOfOurs) {
    // posix_spawn leaves the C library's own two signals ignored and passes
    // on whatever descriptor was not marked close-on-exec; a spare passes
    // neither (nor its socket).
    ASSERT_GT(next_spare(), 0);
    RunResult r = run_from(true, {"sh", "-c", "grep -E '^Sig(Blk|Ign)' /proc/self/status; ls /proc/$$/fd"});
    EXPECT_EQ(r.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n0\n1\n2\n");
}

TEST(SpareProcess, TheProgramLeadsAGroupOfItsOwnAndIsOurChild) {
    const pid_t spare = next_spare();
    ASSERT_GT(spare, 0);
    Child::Options options;
    options.stdout_mode = Child::Stream::Pipe;
    options.from_spare = true;
    Child child = Child::spawn({"sh", "-c", "cut -d' ' -f5 /proc/$$/stat; exit 4"}, options);
    std::string out;
    char buf[64];
    ssize_t n;
    while ((n = ::read(child.stdout_fd().get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(child.pid(), spare) << "the program runs in the spare itself";
    EXPECT_EQ(out, std::to_string(child.pid()) + "\n");
    EXPECT_EQ(running_children(), 1u);
    EXPECT_EQ(child.wait().code, 4);
    EXPECT_EQ(running_children(), 0u);
}

TEST(SpareProcess, AProgramThatCannotRunFailsAsFromPosixSpawn) {
    test::TempDir dir;
    const fs::path plain = dir.path() / "not-a-program";
    test::write_file(plain, "#!/bin/sh\necho ran\n");  // no execute bit: refused even to root
    const std::vector<std::vector<std::string>> cases = {
        {plain.string()},
        {dir.path().string()},                             // a directory
        {"kivo-no-such-program-anywhere"},                 // not on PATH: posix_spawnp says so
        {(dir.path() / "missing").string()},
    };
    for (const auto& argv : cases) {
        std::string usual, spared;
        try {
            run_from(false, argv);
        } catch (const SpawnError& e) {
            usual = e.what();
        }
        ASSERT_GT(next_spare(), 0);
        try {
            run_from(true, argv);
        } catch (const SpawnError& e) {
            spared = e.what();
        }
        EXPECT_FALSE(usual.empty()) << argv[0];
        EXPECT_EQ(spared, usual) << argv[0];
    }
    EXPECT_EQ(testing::child_processes(), 0) << "a spare whose exec failed is reaped";
}

TEST(SpareProcess, KeptSparesHoldNoPipeOfAnotherChild) {
    // A child's reader sees the end of its output once the child is gone,
    // though spares were made while the pipe was open.
    Child::Options options;
    options.stdout_mode = Child::Stream::Pipe;
    Child child = Child::spawn({"sh", "-c", "sleep 0.3; echo done"}, options);
    for (pid_t pid : spare::kept_spares()) ::kill(pid, SIGKILL);  // replaced now, beside the pipe
    (void)run_from(true, {"true"});
    (void)run_from(true, {"true"});
    ASSERT_FALSE(spare::kept_spares().empty());
    std::string out;
    char buf[64];
    pollfd ready{child.stdout_fd().get(), POLLIN, 0};
    while (::poll(&ready, 1, 5000) == 1) {
        ssize_t n = ::read(child.stdout_fd().get(), buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(out, "done\n");
    EXPECT_EQ(::poll(&ready, 1, 0), 1) << "the end of the output came";
    EXPECT_TRUE(child.wait().success());
}

TEST(SpareProcess, AKilledSpareIsReplacedAndTheProgramStillRuns) {
    pid_t spare = next_spare();
    ASSERT_GT(spare, 0);
    ::kill(spare, SIGKILL);
    RunResult r = run_from(true, {"sh", "-c", "echo fine"});
    EXPECT_EQ(r.out, "fine\n");
    pid_t next = next_spare();
    EXPECT_GT(next, 0);
    EXPECT_NE(next, spare);
    r = run_from(true, {"sh", "-c", "echo again"});
    EXPECT_EQ(r.out, "again\n");
    EXPECT_FALSE(kept(next)) << "spares are still used after one was killed";
    EXPECT_EQ(testing::child_processes(), 0);
}

#endif

}  // namespace
}  // namespace kivo::desktop
