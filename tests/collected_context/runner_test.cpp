#include "collected_context/runner.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "helpers.hpp"
#include "stand-ins/stand_ins.hpp"

namespace kivo::collected_context {
namespace {

using namespace std::chrono_literals;
using testing::block_on;

// The second argument contains a space so that splitting by a shell would show. The cap is 16
// bytes unless a test says otherwise.
std::optional<std::string> run_program(std::string program, std::optional<std::string> input = std::nullopt,
                                       std::chrono::milliseconds timeout = 5s, std::size_t cap = 16) {
    return block_on(run(std::move(program), {"-x", "y z"}, std::move(input), timeout, cap));
}

TEST(Run, ReturnsTheWholeOutputUpToTheCapAndNothingForEveryFailure) {
    test::StandIns desktop({"program"});
    struct Case {
        const char* name;
        std::string out;
        const char* status;
        std::optional<std::string> expected;
    };
    // Output over the cap is dropped, not cut, and an empty output is an empty string, distinct
    // from the nothing of a failure.
    const Case cases[] = {
        {"exactly the cap", std::string(16, 'a'), "0", std::string(16, 'a')},
        {"one byte over the cap", std::string(17, 'a'), "0", std::nullopt},
        {"no output", "", "0", std::string()},
        {"valid output, exit 3", "{}", "3", std::nullopt},
    };
    for (const auto& c : cases) {
        desktop.fixture("program.out", c.out);
        desktop.fixture("program.status", c.status);
        EXPECT_EQ(run_program("program"), c.expected) << c.name;
    }
    // Each argument arrives as one word.
    EXPECT_EQ(desktop.calls_of("program").back(), (std::vector<std::string>{"-x", "y z"}));
    EXPECT_EQ(run_program("no-such-program-here"), std::nullopt);
}

TEST(Run, HandsInputToTheProgramAndKeepsStandardErrorOut) {
    test::StandIns desktop(std::vector<std::string>{});
    // cat ends at the end of its input, so this returns in time only if the input is closed after
    // writing.
    EXPECT_EQ(block_on(run("cat", {}, std::string("one\ntwo\n"), 5s, 64)), "one\ntwo\n");
    // The complaint of 100000 bytes further down exceeds the usual 64 KiB of a Linux pipe, so a
    // standard error pipe that nobody read would stall the program.
    EXPECT_EQ(block_on(run("sh", {"-c", "echo out; echo complaint >&2"}, std::nullopt, 5s, 64)), "out\n");
    // A complaint far over any cap does not matter either.
    EXPECT_EQ(block_on(run("sh", {"-c", "head -c 100000 /dev/zero >&2; echo ok"}, std::nullopt, 5s, 64)), "ok\n");
}

TEST(Run, AProgramStillRunningAtItsTimeOutGivesNothingAndIsKilled) {
    test::StandIns desktop({"program"});
    desktop.fixture("program.out", "late\n");
    desktop.fixture("program.delay", "30");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_program("program", std::nullopt, 300ms), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // Returning early is not enough: the delayed program must also disappear, which may take a
    // moment.
    EXPECT_TRUE(test::eventually([&] { return testing::running_from(desktop.bin_dir()).empty(); }));
}

TEST(OneLine, FoldsWhiteSpaceAndKeepsWholeCharacters) {
    EXPECT_EQ(one_line(" a\t\nb ", 10), "a b");
    EXPECT_EQ(one_line("abcdef", 3), "abc");
    // The limit counts characters: two of them are four bytes here. The em space and the no-break
    // space on the next line fold like ordinary ones.
    EXPECT_EQ(one_line("äöü\u2003x", 2), "äö");
    EXPECT_EQ(one_line("a\u2003\u00a0b", 10), "a b");
    EXPECT_EQ(one_line("   ", 10), "");
}

TEST(Unavailable, ReportsWholeMillisecondsSinceTheStart) {
    // Durations round down, 1999.999 ms to 1999, and a negative one becomes 0.
    EXPECT_EQ(whole_ms(1999999us), 1999u);
    EXPECT_EQ(whole_ms(-5ms), 0u);
    // A start 40 ms in the past gives the duration a known lower bound without sleeping.
    auto doc = unavailable("2024-01-02T03:04:05Z", runtime::Clock::now() - 40ms, "original target unavailable");
    EXPECT_EQ(doc.size(), 4u);
    EXPECT_EQ(doc["captured_at"], "2024-01-02T03:04:05Z");
    EXPECT_EQ(doc["reason"], "original target unavailable");
    EXPECT_EQ(doc["status"], "unavailable");
    EXPECT_TRUE(doc["duration_ms"].is_number_unsigned());
    EXPECT_GE(doc["duration_ms"].get<std::uint64_t>(), 40u);
}

}  // namespace
}  // namespace kivo::collected_context
