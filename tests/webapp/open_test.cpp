#include "webapp/open.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "stand-ins/stand_ins.hpp"
#include "support/support.hpp"

namespace kivo::webapp {
namespace {

using namespace std::chrono_literals;
using Call = std::vector<std::string>;

OpenTimings fast() {
    OpenTimings t;
    // Quick polling, but generous limits: the stand-ins are shell scripts and a
    // loaded machine may take seconds to run one.
    t.hyprctl_timeout = 10s;
    t.poll_interval = 10ms;
    t.window_wait = 5s;
    t.float_keep = 5s;
    t.float_settle = 200ms;
    return t;
}

// The keeper of a non-setup page outlives open(); tests that do not look at
// it turn it off, so it cannot run into the next test's desktop.
OpenTimings without_keeper() {
    OpenTimings t = fast();
    t.float_keep = 0ms;
    return t;
}

constexpr const char* kMonitors =
    R"([{"id":0,"name":"DP-1","focused":true,"scale":1.0,"width":2560,"height":1440,"transform":0,)"
    R"("reserved":[0,30,0,0],"x":0,"y":0}])";

// A desktop with one focused 2560x1440 monitor and a 2-pixel border.
class OpenTest : public ::testing::Test {
protected:
    OpenTest() {
        desktop.fixture("hyprctl.monitors.out", kMonitors);
        desktop.fixture("hyprctl.getoption.general:border_size.out", R"({"int":2})");
    }

    static std::string client(const char* slug, const char* title, const char* address, bool floating) {
        return std::string(R"({"class": "chromium-127.0.0.1__)") + slug + R"(-Default", "title": ")" + title +
               R"(", "address": ")" + address + R"(", "floating": )" + (floating ? "true" : "false") + "}";
    }
    static std::string list(std::initializer_list<std::string> clients) {
        std::string out = "[\n";
        bool first = true;
        for (const auto& c : clients) {
            out += (first ? "" : ",\n") + c;
            first = false;
        }
        return out + "\n]\n";
    }
    // The client list Hyprland shows once the launcher has opened its window.
    void after_launch(const std::string& clients) {
        desktop.fixture("omarchy.launch.apply/hyprctl.clients.out", clients);
    }
    std::vector<Call> dispatches() const {
        std::vector<Call> out;
        for (auto& c : desktop.calls_of("hyprctl"))
            if (!c.empty() && c[0] == "dispatch") out.push_back(c);
        return out;
    }
    std::size_t index_of(const Call& call) const {
        auto all = desktop.calls();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i] == call) return i;
        return all.size();
    }

    test::TempHome home;
    test::StandIns desktop;
};

TEST_F(OpenTest, PageIsLaunchedAfterItsRuleAndItsNewWindowKeptFloating) {
    desktop.fixture("hyprctl.clients.out", list({client("history", "Kivo · History", "0x10", false)}));
    after_launch(list({client("history", "Kivo · History", "0x10", false),
                       client("history", "Kivo · History", "0x20", false)}));

    open(17843, "/history?view=all", fast());

    const Call rule = {"hyprctl", "eval",
                       "hl.window_rule({ name = \"kivo-history-float\", match = { class = "
                       "\"^.+-127[.]0[.]0[.]1__history-.+$\" }, float = true, size = { 1280, 1286 }, "
                       "move = { 640, 92 } })"};
    const Call launch = {"omarchy", "launch", "webapp", "http://127.0.0.1:17843/history?view=all"};
    // open() does not wait for the launcher.
    ASSERT_TRUE(desktop.wait_for_calls("omarchy", 1));
    EXPECT_LT(index_of(rule), index_of(launch));
    EXPECT_LT(index_of(launch), desktop.calls().size());

    // The keeper runs on in the background: the new window (not the old one)
    // is made floating once, resized and moved.
    ASSERT_TRUE(desktop.wait_for_calls("hyprctl", 8));
    test::eventually([&] { return dispatches().size() >= 3; });
    std::this_thread::sleep_for(fast().float_settle + 300ms);  // and nothing more
    EXPECT_EQ(dispatches(),
              (std::vector<Call>{
                  {"dispatch", "hl.dsp.window.float({ action = \"set\", window = \"address:0x20\" })"},
                  {"dispatch", "hl.dsp.window.resize({ x = 1280, y = 1286, relative = false, "
                               "window = \"address:0x20\" })"},
                  {"dispatch", "hl.dsp.window.move({ x = 640, y = 92, relative = false, "
                               "window = \"address:0x20\" })"},
              }));
}

TEST_F(OpenTest, WithoutMonitorDataTheWindowIsCentred) {
    desktop.remove_fixture("hyprctl.monitors.out");
    after_launch(list({client("", "Kivo · Settings", "0x5", false)}));

    open(4000, "/", fast());

    auto evals = desktop.calls_of("hyprctl");
    EXPECT_NE(std::find(evals.begin(), evals.end(),
                        Call{"eval", "hl.window_rule({ name = \"kivo--float\", match = { class = "
                                     "\"^.+-127[.]0[.]0[.]1__-.+$\" }, float = true, center = true, "
                                     "size = { 1280, \"(monitor_h-120)\" } })"}),
              evals.end());
    ASSERT_TRUE(desktop.wait_for_calls("hyprctl", 6));
    test::eventually([&] { return dispatches().size() >= 2; });
    std::this_thread::sleep_for(fast().float_settle + 300ms);  // and nothing more
    EXPECT_EQ(dispatches(), (std::vector<Call>{
                                {"dispatch", "hl.dsp.window.float({ action = \"set\", window = \"address:0x5\" })"},
                                {"dispatch", "hl.dsp.window.center({ window = \"address:0x5\" })"},
                            }));
}

TEST_F(OpenTest, ExistingSetupWindowIsFocusedInsteadOfOpeningAnother) {
    desktop.fixture("hyprctl.clients.out", list({client("history", "Kivo · History", "0x10", true),
                                                 client("onboarding", "Kivo · Welcome", "0x30", true)}));

    open(17843, "/onboarding", fast());

    EXPECT_TRUE(desktop.calls_of("omarchy").empty());
    EXPECT_EQ(dispatches(), (std::vector<Call>{{"dispatch", "hl.dsp.focus({ window = \"address:0x30\" })"}}));
    EXPECT_EQ(desktop.state("hyprctl.focused"), "0x30\n");
}

TEST_F(OpenTest, NewSetupWindowIsAwaitedFloatedAndFocused) {
    desktop.fixture("omarchy.launch.delay", "0.2");
    desktop.fixture("omarchy.launch.hold", "0.5");
    after_launch(list({client("onboarding", "Kivo · Welcome", "0x40", false)}));

    open(17843, "/onboarding", fast());

    // Everything happened before open returned.
    auto d = dispatches();
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0][1], "hl.dsp.window.float({ action = \"set\", window = \"address:0x40\" })");
    EXPECT_EQ(d[3][1], "hl.dsp.focus({ window = \"address:0x40\" })");
    EXPECT_EQ(desktop.state("hyprctl.focused"), "0x40\n");
    EXPECT_EQ(desktop.calls_of("omarchy"), (std::vector<Call>{{"launch", "webapp", "http://127.0.0.1:17843/onboarding"}}));
}

TEST_F(OpenTest, SetupWindowThatNeverAppearsFailsAfterTheWait) {
    auto timings = fast();
    timings.window_wait = 400ms;
    auto start = std::chrono::steady_clock::now();
    try {
        open(17843, "/onboarding", timings);
        FAIL() << "expected an error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "The Kivo window did not appear. Check your default browser and try again.");
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
}

TEST_F(OpenTest, FailingSetupLauncherReportsItsStatusAndMessage) {
    desktop.fixture("omarchy.launch.err", "\n  xdg-open: no browser found  \n");
    desktop.fixture("omarchy.launch.status", "1");
    try {
        open(17843, "/onboarding", fast());
        FAIL() << "expected an error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Could not launch Kivo (exit status: 1): xdg-open: no browser found");
    }
}

TEST_F(OpenTest, SetupPageWithoutHyprlandReturnsOnceTheLauncherSucceeds) {
    desktop.fixture("hyprctl.clients.status", "1");
    open(17843, "/onboarding", fast());
    EXPECT_EQ(desktop.calls_of("omarchy").size(), 1u);
}

using kivo::test::LogCapture;

TEST_F(OpenTest, RefusedRuleIsLoggedAndThePageStillOpens) {
    LogCapture logs;
    desktop.fixture("hyprctl.eval.out", "  error: unknown function window_rule\n");
    open(17843, "/feedback", without_keeper());
    auto events = logs.events("page_float_rule_unavailable");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["level"], "WARN");
    EXPECT_EQ(events[0]["target"], "kivo::webapp");
    EXPECT_EQ(events[0]["fields"]["error"],
              "Hyprland rejected the page floating rule: error: unknown function window_rule");
    EXPECT_TRUE(desktop.wait_for_calls("omarchy", 1));
}

TEST(OpenWithoutDesktop, MissingHyprctlIsLoggedAndTheLauncherStillRuns) {
    test::TempHome home;
    test::StandIns desktop({"omarchy"});
    LogCapture logs;
    open(17843, "/history", without_keeper());
    auto events = logs.events("page_float_rule_unavailable");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["fields"]["error"], "Could not contact Hyprland");
    EXPECT_TRUE(desktop.wait_for_calls("omarchy", 1));
}

TEST(OpenWithoutDesktop, MissingLauncherFailsWithItsSentence) {
    test::TempHome home;
    test::StandIns desktop({"hyprctl"});
    try {
        open(17843, "/history", without_keeper());
        FAIL() << "expected an error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Could not launch the Omarchy web app");
        ASSERT_EQ(e.causes().size(), 1u);
        EXPECT_EQ(e.causes()[0], std::strerror(ENOENT));
    }
}

TEST_F(OpenTest, FocusRefusesBadAddressesAndUnconfirmedDispatches) {
    for (const char* bad : {"", "0x", "0xg1", "12ab", "0X12", "address:0x1", "0x1 2"}) {
        try {
            focus_page(bad, fast());
            ADD_FAILURE() << bad;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "Invalid Kivo window address") << bad;
        }
    }
    EXPECT_TRUE(dispatches().empty());

    desktop.fixture("hyprctl.dispatch.out", "no such window\n");
    try {
        focus_page("0xAbC", fast());
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Could not focus the Kivo window");
    }
    desktop.fixture("hyprctl.dispatch.out", "ok\n");
    desktop.fixture("hyprctl.dispatch.status", "1");
    EXPECT_THROW(focus_page("0xabc", fast()), Error);
}

}  // namespace
}  // namespace kivo::webapp
