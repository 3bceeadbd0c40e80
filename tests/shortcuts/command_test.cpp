// `kivo check-caps-hyper [--applied]`, run as a user would.

#include <gtest/gtest.h>

#include <chrono>

#include "desktop.hpp"
#include "support/support.hpp"

namespace kivo::shortcuts {
namespace {

using testing::keyboard;

// Scripts can rely on the exit status alone: success prints nothing, and a refusal leaves standard
// output empty and puts one line on standard error.
TEST(CheckCapsHyperCommand, SilentOnSuccessOneErrorLineOnFailure) {
    testing::CapsDesktop desktop;
    auto clean = test::run_kivo({"check-caps-hyper"});
    EXPECT_EQ(clean.status, 0);
    EXPECT_EQ(clean.out, "");
    EXPECT_EQ(clean.err, "");

    desktop.global_options("", "lv5:ralt_switch_lock");
    auto refused = test::run_kivo({"check-caps-hyper"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "Error: Caps Lock shortcuts conflict with Level Five keyboard options\n");
}

TEST(CheckCapsHyperCommand, AppliedVerifiesTheKeyboards) {
    testing::CapsDesktop desktop;
    // The spaces and extra options are left out here; this keyboard shows just the two options
    // that verification looks for.
    desktop.keyboards(Json::array({keyboard("at", "caps:hyper,hyper:mod3")}));
    auto applied = test::run_kivo({"check-caps-hyper", "--applied"});
    EXPECT_EQ(applied.status, 0);
    EXPECT_EQ(applied.out + applied.err, "");
    // With --applied the search for running remappers is skipped; only the result on the keyboards
    // counts.
    EXPECT_TRUE(desktop.calls_of("pgrep").empty());

    // compose:caps comes before the wanted options here and still overrides them, so its position
    // in the list does not matter.
    desktop.keyboards(Json::array({keyboard("at", "compose:caps,caps:hyper,hyper:mod3")}));
    auto start = std::chrono::steady_clock::now();
    auto overridden = test::run_kivo({"check-caps-hyper", "--applied"});
    // The command goes through the same wait as the function, nine pauses of 50 ms, before it
    // gives up.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
    EXPECT_EQ(overridden.status, 1);
    EXPECT_EQ(overridden.err, "Error: A keyboard configuration overrides Caps Lock shortcuts; keep its existing mapping\n");

    desktop.keyboards(Json::array({keyboard("hl-virtual-keyboard-1", "")}));
    auto none = test::run_kivo({"check-caps-hyper", "--applied"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "Error: No keyboards are available for Caps Lock shortcuts\n");
}

}  // namespace
}  // namespace kivo::shortcuts
