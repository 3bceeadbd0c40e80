/*
 * Runs real child processes on a runtime with a single worker thread, to check time limits,
 * aborts, streaming and input that is not taken. Some tests hand a command with its options to run
 * and judge the collected result; others spawn a Process and read, write, signal and wait step by
 * step. The test thread blocks while the coroutines go on the worker, so a wait that held that
 * worker would show as a stall or a missed limit.
 */
#include "desktop/async_process.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "runtime/task.hpp"
#include "support/support.hpp"
#include "support/test_runtime.hpp"

namespace kivo::desktop {
namespace {

using namespace std::chrono_literals;
namespace rt = kivo::runtime;
using rt::Awaitable;

// One worker: a runner that blocked its thread would stall every test below.
rt::Runtime& runtime() { return test::shared_runtime<1>(); }

template <class T>
T block_on_one_worker(Awaitable<T> a) {
    return runtime().block_on(std::move(a));
}

// Signal 0 sends nothing and just asks whether the pid exists. A child that has ended but is not
// reaped still exists, so ESRCH means both ended and reaped.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The shell creates the file before echo fills it, so the pid is taken once the closing newline is
// there. Gives 0 if that does not happen in time.
pid_t read_pid(const std::filesystem::path& file) {
    pid_t pid = 0;
    test::eventually([&] {
        auto text = std::filesystem::exists(file) ? test::read_file(file) : "";
        if (text.empty() || text.back() != '\n') return false;
        pid = std::stoi(text);
        return true;
    });
    return pid;
}

TEST(AsyncRun, WaitingForAChildLeavesTheRuntimeThreadFree) {
    test::TempDir dir;
    auto flag = dir.path() / "flag";
    // The child ends only once a second task on the single worker has run.
    auto result = block_on_one_worker([](std::filesystem::path flag) -> Awaitable<RunResult> {
        auto ex = co_await rt::asio::this_coro::executor;
        // The path is a parameter so that the task's coroutine keeps its own copy; a capture would
        // sit in the lambda, which is gone before the sleep ends.
        auto toucher = rt::spawn(ex, [](std::filesystem::path flag) -> Awaitable<void> {
            co_await rt::sleep_for(50ms);
            test::write_file(flag, "");
        }(flag));
        RunOptions options;
        options.timeout = 20s;
        std::vector<std::string> argv{"sh", "-c",
                                      "while [ ! -e '" + flag.string() + "' ]; do sleep 0.01; done; echo seen"};
        auto r = co_await run(argv, options);
        co_await toucher.join();
        co_return r;
    }(flag));
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.out, "seen\n");
}

TEST(AsyncRun, TheTimeLimitCountsFromTheAskNotFromTheRunsFirstTurn) {
    // The only worker is held for a second between the ask and the run's
    // first turn: a limit counted from that turn would let the child run
    // for a second more.
    auto outcome = block_on_one_worker([]() -> Awaitable<std::pair<RunResult, rt::Duration>> {
        auto ex = co_await rt::asio::this_coro::executor;
        auto hold = []() -> Awaitable<void> {
            std::this_thread::sleep_for(1s);
            co_return;
        };
        auto holder = rt::spawn(ex, hold());
        RunOptions options;
        options.timeout = 1s;
        std::vector<std::string> argv{"sleep", "10"};
        const auto asked = rt::Clock::now();
        auto r = co_await run(std::move(argv), options);
        auto took = rt::Clock::now() - asked;
        co_await holder.join();
        co_return std::pair{std::move(r), took};
    }());
    EXPECT_TRUE(outcome.first.timed_out);
    EXPECT_GE(outcome.second, 1s);
    // The worker is held for 1 s and the limit is 1 s. Counted from the ask the run ends at about
    // 1 s, counted from its first turn at about 2 s; 1700 ms lies between the two.
    EXPECT_LT(outcome.second, 1700ms);
}

TEST(AsyncRun, CollectsInputOutputAndStatusWithoutACapWhenAsked) {
    RunOptions options;
    options.output_cap = std::nullopt;
    options.stdin_data = std::string(300000, 'i');
    // wc reads to the end of its input, so the 300000 bytes must be written and stdin closed
    // before it prints. Its line, six digits and a newline, is the 7 added to 3000000 below.
    auto r = block_on_one_worker(run({"sh", "-c", "wc -c; head -c 3000000 /dev/zero; echo err >&2; exit 4"}, options));
    EXPECT_EQ(r.status.code, 4);
    EXPECT_EQ(r.out.size(), 7u + 3000000u);
    EXPECT_TRUE(r.out.starts_with("300000\n"));
    EXPECT_FALSE(r.out_truncated);
    EXPECT_EQ(r.err, "err\n");
}

TEST(AsyncRun, AbortedTaskKillsOrLeavesTheChildAsAskedAndReapsIt) {
    for (auto on_timeout : {RunOptions::OnTimeout::Kill, RunOptions::OnTimeout::Leave}) {
        test::TempDir dir;
        auto pid_file = dir.path() / "pid";
        RunOptions options;
        options.timeout = 20s;
        options.on_timeout = on_timeout;
        auto task = rt::spawn(runtime().executor(),
                              run({"sh", "-c", "echo $$ > '" + pid_file.string() + "'; sleep 0.6"}, options));
        pid_t pid = read_pid(pid_file);
        ASSERT_GT(pid, 0);
        task.abort();
        block_on_one_worker(task.wait());
        EXPECT_TRUE(task.error());
        if (on_timeout == RunOptions::OnTimeout::Kill) {
            // 500 ms is less than the child's own sleep of 0.6 s, so it has to be killed to be
            // gone in time.
            EXPECT_TRUE(test::eventually([&] { return process_gone(pid); }, 500ms)) << "killed at once";
        } else {
            EXPECT_FALSE(process_gone(pid)) << "left running";
            EXPECT_TRUE(test::eventually([&] { return process_gone(pid); })) << "reaped once it ended";
        }
    }
}

TEST(AsyncProcess, StreamsOutputWhileTheChildRunsAndStopsOnSignal) {
    auto result = block_on_one_worker([]() -> Awaitable<std::pair<std::string, ExitStatus>> {
        Process::Options options;
        options.stdout_mode = Process::Stream::Pipe;
        options.kill_on_drop = true;
        auto ex = co_await rt::asio::this_coro::executor;
        auto p = Process::spawn(ex,
                                {"sh", "-c", "trap 'exit 1' INT; echo first; while :; do sleep 0.01; done"}, options);
        std::array<char, 64> buf;
        // The trap is set before the echo, so once this line has been read SIGINT is sure to meet
        // the trap and give exit code 1.
        std::size_t n = co_await p.read_some(Process::Output::Stdout, buf);
        std::string first(buf.data(), n);
        EXPECT_FALSE(p.try_wait()) << "still running after its first line";
        p.signal(SIGINT);
        auto status = co_await p.wait_until(rt::Clock::now() + 10s);
        std::size_t after = co_await p.read_some(Process::Output::Stdout, buf);
        EXPECT_EQ(after, 0u);
        co_return std::pair{first, status.value_or(ExitStatus{})};
    }());
    EXPECT_EQ(result.first, "first\n");
    EXPECT_EQ(result.second.code, 1);
}

TEST(AsyncProcess, InputNotTakenByTheDeadlineIsGivenUpWithoutKillingTheChild) {
    auto result = block_on_one_worker([]() -> Awaitable<std::pair<bool, bool>> {
        Process::Options options;
        options.stdin_mode = Process::Stream::Pipe;
        auto ex = co_await rt::asio::this_coro::executor;
        auto p = Process::spawn(ex, {"sleep", "0.5"}, options);
        // 1 MiB is more than the pipe holds and sleep reads none of it, so the write cannot
        // finish. It gives up at 100 ms, well before the child ends at 0.5 s.
        bool written = co_await p.write_all(std::string(1 << 20, 'x'), rt::Clock::now() + 100ms);
        p.close_stdin();
        bool still_running = !p.try_wait();
        co_await p.wait();
        co_return std::pair{written, still_running};
    }());
    EXPECT_FALSE(result.first);
    EXPECT_TRUE(result.second);
}

TEST(AsyncProcess, WritingToAChildThatClosedItsInputFailsWithTheSystemText) {
    auto message = block_on_one_worker([]() -> Awaitable<std::string> {
        Process::Options options;
        options.stdin_mode = Process::Stream::Pipe;
        auto ex = co_await rt::asio::this_coro::executor;
        auto p = Process::spawn(ex, {"true"}, options);
        // With the child gone nobody holds the read end, so the write meets EPIPE. That must come
        // back as an Error and not as a SIGPIPE that ends the test.
        co_await p.wait();
        try {
            co_await p.write_all("late");
        } catch (const Error& e) {
            co_return e.message();
        }
        co_return "(no error)";
    }());
    EXPECT_EQ(message, "Broken pipe");
}

}  // namespace
}  // namespace kivo::desktop
