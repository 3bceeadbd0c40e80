// The runner of voice-action programs: the record a run's observations make,
// and real programs that fail, crash, overflow, outlive their time, are
// cancelled or leave children behind.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/error.hpp"
#include "run_desk.hpp"
#include "runtime/task.hpp"

namespace kivo::execution {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Argv = std::vector<std::string>;

// U+FFFD in UTF-8. It takes three bytes, so replacing one stray byte makes the text two bytes
// longer.
const std::string kReplacement = "\xEF\xBF\xBD";

// Blocks the calling thread until the run has a record. Without an input the program reads end of
// file at once, and a null cancel flag means that nothing can cancel it.
RunRecord run(Argv argv, std::optional<std::string> input = std::nullopt, runtime::Duration timeout = 10s,
              CancelFlag cancel = nullptr) {
    return block_on(run_process(std::move(argv), std::move(input), timeout, std::move(cancel)));
}

// The scripts need a real shell for their pipes, redirections, background jobs and $$.
Argv sh(std::string script) { return {"/bin/sh", "-c", std::move(script)}; }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The shell's redirection creates the file before echo fills it, so existence alone is not enough:
// std::stoi would throw on empty text. It stops at the trailing newline.
pid_t pid_in(const fs::path& file) {
    EXPECT_TRUE(test::eventually([&] { return fs::exists(file) && fs::file_size(file) > 0; }));
    return std::stoi(test::read_file(file));
}

TEST(RunRecord, WhatTheObservationsMake) {
    using desktop::ExitStatus;
    const std::string a65536(65'536, 'a');
    // 65,538 bytes in all. The limit of 65,536 keeps only the first byte of the character, and
    // that lone byte becomes a three-byte replacement: 65,535 + 3.
    const std::string cut = std::string(65'535, 'a') + "\xE2\x82\xAC";  // a three-byte character at the cut
    struct Case {
        const char* name;
        // The exit code, then the signal. A program ended by a signal has -1 as its code, which
        // the record turns into no exit code.
        ExitStatus status;
        // Why the runner ended the program, or empty when it ended by itself.
        std::optional<RunStatus> stopped;
        std::string out, err;
        bool ok;
        RunStatus expected;
        std::optional<int> exit_code;
        // The size after cutting and repairing, so it can pass the limit by two bytes.
        std::size_t out_size;
    };
    // The rows fix an order of precedence: output over the limit wins over a time-out, a stop
    // reason wins over the exit status, and only then does the exit code decide. The exit code is
    // kept whenever there is one, so a cancelled run may still show 0.
    const Case cases[] = {
        {"exit 0", {0, 0}, {}, "hi", "", true, RunStatus::Completed, 0, 2},
        {"exit 3", {3, 0}, {}, "", "", false, RunStatus::Failed, 3, 0},
        {"own SIGSEGV", {-1, 11}, {}, "", "", false, RunStatus::Failed, std::nullopt, 0},
        {"cancelled", {-1, 9}, RunStatus::Cancelled, "", "", false, RunStatus::Cancelled, std::nullopt, 0},
        {"timed out", {-1, 9}, RunStatus::TimedOut, "", "", false, RunStatus::TimedOut, std::nullopt, 0},
        {"exited 0 yet cancelled", {0, 0}, RunStatus::Cancelled, "", "", false, RunStatus::Cancelled, 0, 0},
        {"65,536 bytes", {0, 0}, {}, a65536, "", true, RunStatus::Completed, 0, 65'536},
        {"65,537 bytes", {0, 0}, {}, a65536 + "b", "", false, RunStatus::OutputLimit, 0, 65'536},
        {"stderr over", {1, 0}, {}, "", std::string(65'537, 'e'), false, RunStatus::OutputLimit, 1, 0},
        {"over after a time-out", {-1, 9}, RunStatus::TimedOut, a65536 + "b", "", false, RunStatus::OutputLimit,
         std::nullopt, 65'536},
        {"character at the cut", {0, 0}, {}, cut, "", false, RunStatus::OutputLimit, 0, 65'535 + 3},
    };
    for (const auto& c : cases) {
        auto r = run_record(c.status, c.stopped, c.out, c.err);
        EXPECT_EQ(r.ok, c.ok) << c.name;
        EXPECT_EQ(r.status, c.expected) << c.name;
        EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
        EXPECT_EQ(r.out.size(), c.out_size) << c.name;
        EXPECT_LE(r.err.size(), 65'536u) << c.name;
    }
    // The size alone would not show which bytes were kept. The last whole character must stay and
    // the broken one must be replaced, not dropped.
    auto at_cut = run_record({0, 0}, {}, cut, "");
    EXPECT_TRUE(at_cut.out.ends_with("a" + kReplacement));

    // 0xFF cannot occur in UTF-8, so it is replaced even far below the limit; the JSON text stays
    // valid.
    EXPECT_EQ(dump_compact(run_record({3, 0}, {}, "o\xFF", "e").to_json()),
              R"({"exit_code":3,"ok":false,"status":"failed","stderr":"e","stdout":"o)" + kReplacement + R"("})");
    // A missing exit code is written as null, so the key is present in both outcomes.
    EXPECT_EQ(dump_compact(run_record({-1, 9}, RunStatus::Cancelled, "", "").to_json()),
              R"({"exit_code":null,"ok":false,"status":"cancelled","stderr":"","stdout":""})");
}

TEST(RunProcess, RealProgramsEndAsTheirRecordsSay) {
    struct Case {
        const char* name;
        Argv argv;
        std::optional<std::string> input;
        RunStatus status;
        std::optional<int> exit_code;
        // Empty means that only out_size is compared, which spares the long outputs a literal.
        std::string out;
        std::size_t out_size;
        bool any_exit = false;  // it may or may not write on past the closed pipe
    };
    // The C++ literal's double backslash leaves \0 for tr, which turns the zero bytes into
    // letters.
    const std::string a65536 = "head -c 65536 /dev/zero | tr '\\0' a";
    const Case cases[] = {
        {"exit 3", sh("exit 3"), {}, RunStatus::Failed, 3, "", 0},
        {"own SIGSEGV", sh("kill -SEGV $$"), {}, RunStatus::Failed, std::nullopt, "", 0},
        {"no input reads end of file", sh("cat; echo read"), {}, RunStatus::Completed, 0, "read\n", 5},
        {"input then end of file", sh("cat; echo"), "{\"a\":1}", RunStatus::Completed, 0, "{\"a\":1}\n", 8},
        {"exactly 65,536 bytes", sh(a65536), {}, RunStatus::Completed, 0, "", 65'536},
        {"65,537 bytes", sh(a65536 + "; printf b"), {}, RunStatus::OutputLimit, 0, "", 65'536},
        {"70,000 bytes on stderr", sh("head -c 70000 /dev/zero >&2"), {}, RunStatus::OutputLimit, 0, "", 0, true},
        // Its reader stops and closes the pipe: the next write ends it.
        {"endless output", {"/usr/bin/yes"}, {}, RunStatus::OutputLimit, std::nullopt, "", 65'536},
        {"a character across the cut",
         sh("head -c 65535 /dev/zero | tr '\\0' a; printf '\\342\\202\\254'"), {}, RunStatus::OutputLimit, 0,
         std::string(65'535, 'a') + kReplacement, 65'538},
    };
    for (const auto& c : cases) {
        auto r = run(c.argv, c.input);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.ok, c.status == RunStatus::Completed) << c.name;
        // 70,000 bytes are 4,464 over the limit. They may fit into the pipe before it closes,
        // giving exit code 0, or meet a closed pipe and end the program by a signal.
        if (!c.any_exit) {
            EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
        }
        EXPECT_EQ(r.out.size(), c.out_size) << c.name;
        if (!c.out.empty()) {
            EXPECT_EQ(r.out, c.out) << c.name;
        }
    }
}

TEST(RunProcess, ProviderCredentialsStayBehind) {
    test::TempHome home;
    // The names differ in case and form on purpose: upper-case and lower-case spellings must both
    // be removed.
    test::ScopedEnv cerebras("CEREBRAS_API_KEY", "csk-runner-test");
    test::ScopedEnv soniox("soniox_key", "sx-runner-test");
    test::ScopedEnv groq("GROQ_API_KEY", "gsk-runner-test");
    test::ScopedEnv other("KIVO_RUNNER_KEPT", "kept");
    auto r = run({"/usr/bin/env"});
    // The run must have completed, or the checks for absent names would pass on empty output.
    ASSERT_EQ(r.status, RunStatus::Completed);
    EXPECT_EQ(r.out.find("CEREBRAS_API_KEY"), std::string::npos);
    EXPECT_EQ(r.out.find("soniox_key"), std::string::npos);
    EXPECT_EQ(r.out.find("GROQ_API_KEY"), std::string::npos);
    // The newline ends the match at the whole value, so a longer home path would not pass.
    EXPECT_NE(r.out.find("HOME=" + home.home().string() + "\n"), std::string::npos);
    EXPECT_NE(r.out.find("KIVO_RUNNER_KEPT=kept\n"), std::string::npos);
    // The service's own environment is untouched.
    EXPECT_STREQ(std::getenv("CEREBRAS_API_KEY"), "csk-runner-test");

    // Starting from an empty list shows exactly what is added. A change to the set of credential
    // names must also change this count and, at the ends, these names.
    desktop::EnvOverrides env;
    strip_provider_credentials(env);
    EXPECT_EQ(env.size(), 22u);
    EXPECT_EQ(env.front().first, "SONIOX_API_KEY");
    EXPECT_EQ(env.back().first, "grok_key");
}

TEST(RunProcess, RefusedArgvStartsNothing) {
    test::TempDir dir;
    const auto marker = (dir.path() / "made").string();
    Argv too_long{"/bin/touch", marker};
    // One argument over the limit of 32; the padding leaves the program and its marker in place.
    too_long.resize(33, "x");
    // Passed on as a C string, this argument would end at the NUL and name the marker itself, so a
    // start would show.
    Argv nul{"/bin/touch", marker + std::string(1, '\0') + "x"};
    // One byte over the 4,096 that a single argument may have.
    Argv huge{"/bin/touch", marker, std::string(4'097, 'x')};
    for (const auto& argv : {too_long, Argv{""}, Argv{"", marker}, nul, huge, Argv{}})
        EXPECT_EQ(error_of(run_process(argv, std::nullopt, 5s, nullptr)), "execution argv is invalid");
    EXPECT_FALSE(fs::exists(marker));

    // These argvs are well formed, so they pass validation and fail only at the start, with a
    // different sentence. One names a path, the other a bare program name.
    EXPECT_EQ(error_of(run_process({(dir.path() / "missing").string()}, std::nullopt, 5s, nullptr)),
              "could not start execution tool");
    EXPECT_EQ(error_of(run_process({"kivo-no-such-program-here"}, std::nullopt, 5s, nullptr)),
              "could not start execution tool");
}

TEST(RunProcess, TimeOutKillsTheWholeGroup) {
    test::TempDir dir;
    const auto pid_file = dir.path() / "child";
    const auto start = Clock::now();
    // The shell waits for its background child, so both are alive when the second is over. Killing
    // the shell alone would leave the sleep running.
    auto r = run(sh("sleep 30 & echo $! > '" + pid_file.string() + "'; wait"), std::nullopt, 1s);
    const double took = seconds_since(start);
    EXPECT_EQ(r.status, RunStatus::TimedOut);
    EXPECT_FALSE(r.exit_code);
    // A little under the timeout to allow for timer rounding; the upper bound is far below the 30
    // seconds of the sleep.
    EXPECT_GE(took, 0.95);
    EXPECT_LT(took, 5.0);
    const pid_t child = pid_in(pid_file);
    KillAtEnd cleanup{child};
    // The kill and the disappearance of the process are not simultaneous, hence the polling.
    EXPECT_TRUE(test::eventually([&] { return !alive(child); }, 5s)) << "the background child of the group lives on";
}

TEST(RunProcess, CancelBeforeTheRunStillStartsItAndEndsItAtOnce) {
    Flag flag;
    flag.raise();
    const auto start = Clock::now();
    auto r = run(sh("sleep 30"), std::nullopt, 60s, flag.get());
    EXPECT_EQ(r.status, RunStatus::Cancelled);
    EXPECT_FALSE(r.exit_code);  // killed, so something was running
    EXPECT_LT(seconds_since(start), 5.0);

    // A program that already exited is not reported cancelled.
    auto done = run({"/bin/true"}, std::nullopt, 60s, nullptr);
    EXPECT_EQ(done.status, RunStatus::Completed);
}

TEST(RunProcess, CancelDuringTheRunKillsIt) {
    Flag flag;
    test::TempDir dir;
    const auto started = dir.path() / "started";
    // Declared after the flag and the path it uses, so it is joined before they are destroyed. It
    // raises the flag only once the script's file proves that the program is running.
    std::jthread raiser([&] {
        if (test::eventually([&] { return fs::exists(started); }, 20s)) flag.raise();
    });
    const auto start = Clock::now();
    auto r = run(sh("touch '" + started.string() + "'; sleep 30"), std::nullopt, 60s, flag.get());
    EXPECT_EQ(r.status, RunStatus::Cancelled);
    EXPECT_FALSE(r.ok);
    EXPECT_LT(seconds_since(start), 20.0);
}

TEST(RunProcess, AChildHoldingTheOutputIsLeftRunning) {
    test::TempDir dir;
    const auto pid_file = dir.path() / "child";
    const auto start = Clock::now();
    // There is no wait in the script: the shell exits at once while the sleep still holds the
    // write ends of both pipes, so the readers see no end of file.
    auto r = run(sh("sleep 30 & echo $! > '" + pid_file.string() + "'; echo parent"));
    const double took = seconds_since(start);
    const pid_t child = pid_in(pid_file);
    // Here the child is expected to survive the run, so the test has to end it.
    KillAtEnd cleanup{child};
    EXPECT_EQ(r.status, RunStatus::Completed);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.out, "");  // the reader was abandoned after its 100 ms
    EXPECT_GE(took, 0.2);  // 100 ms for each stream
    EXPECT_LT(took, 5.0);
    // Unlike a time-out or an abort, a normal exit of the parent does not kill the group.
    EXPECT_TRUE(alive(child));
}

TEST(RunProcess, AbortedRunKillsItsGroup) {
    test::TempDir dir;
    const auto pid_file = dir.path() / "child";
    // A coroutine lambda reaches its captures through the closure, so the closure is a named local
    // that lives until block_on returns.
    auto work = [&]() -> runtime::Awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto task = runtime::spawn(ex, run_process(sh("sleep 30 & echo $! > '" + pid_file.string() + "'; wait"),
                                                   std::nullopt, 60s, nullptr));
        // Aborting before the pid is written would leave nothing to check. The wait suspends this
        // task instead of blocking the thread, which lets the run proceed.
        co_await test::eventually_in_task([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; }, 10s);
        task.abort();
        // Gives the aborted run time to unwind before the executor is left.
        co_await task.wait_for(10s);
    };
    block_on(work());
    const pid_t child = pid_in(pid_file);
    KillAtEnd cleanup{child};
    EXPECT_TRUE(test::eventually([&] { return !alive(child); }, 5s));
}

}  // namespace
}  // namespace kivo::execution
