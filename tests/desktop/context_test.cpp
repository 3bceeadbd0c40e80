#include "desktop/context.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "helpers.hpp"
#include "stand-ins/stand_ins.hpp"
#include "support/support.hpp"

namespace kivo::desktop {
namespace {

using namespace std::chrono_literals;
using testing::block_on;

const std::string kComposerId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// A shell stand-in on a loaded machine may take longer to start than the real
// limit allows; the limit itself is tested with a probe that hangs.
constexpr auto kSlowMachine = 20s;

// Hyprland with one focused window, and a python3 stand-in for the probe.
class Context : public ::testing::Test {
protected:
    Context() {
        desktop.clients({R"({"address": "0x1a", "class": "chromium", "title": "Kivo · Message composer · )" +
                         kComposerId + R"( - Chromium", "pid": 4242})"});
        desktop.active("0x1a");
    }
    test::StandIns desktop{{"hyprctl", "python3"}};
};

TEST_F(Context, WithoutTheProbeNoPython3Runs) {
    auto context_json = block_on(context(false));
    EXPECT_EQ(dump_compact(context_json),
              R"({"accessible":{"available":false,"reason":"disabled"},"address":"0x1a","class":"chromium",)"
              R"("composer_id":")" + kComposerId + R"(","enabled":false,"review_id":null,)"
              R"("title":"Kivo · Message composer · )" + kComposerId + R"( - Chromium"})");
    EXPECT_TRUE(desktop.calls_of("python3").empty());
}

TEST_F(Context, WithoutAWindowOnlyAvailabilityAndTheFlag) {
    desktop.fixture("hyprctl.activewindow.status", "1");
    EXPECT_EQ(dump_compact(block_on(context(true, kSlowMachine))), R"({"available":false,"enabled":true})");
    EXPECT_TRUE(desktop.calls_of("python3").empty());
}

TEST_F(Context, TheProbesObjectOrUnavailable) {
    desktop.fixture("python3.out", R"({"available": true, "caret_offset": 2, "text": "héllo"})");
    auto got = block_on(context(true, kSlowMachine));
    EXPECT_EQ(got["accessible"], Json::parse(R"({"available": true, "caret_offset": 2, "text": "héllo"})"));
    EXPECT_EQ(got["enabled"], true);
    auto call = desktop.calls_of("python3").at(0);
    EXPECT_EQ(call, (std::vector<std::string>{"-c", kAccessibilityProbe, "4242"}));

    const Json unavailable = Json::parse(R"({"available": false, "reason": "Accessibility unavailable"})");
    for (const char* printed : {"[1]", "null", "not json"}) {
        desktop.fixture("python3.out", printed);
        EXPECT_EQ(block_on(context(true, kSlowMachine))["accessible"], unavailable) << printed;
    }
    desktop.fixture("python3.out", "{}");
    desktop.fixture("python3.status", "1");
    EXPECT_EQ(block_on(context(true, kSlowMachine))["accessible"], unavailable) << "failed";

    desktop.remove_fixture("python3.status");
    desktop.fixture("python3.delay", "5");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(block_on(accessible_context(4242)), unavailable) << "too slow";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_TRUE(test::eventually([] { return testing::child_processes() == 0; }, 2s)) << "killed, not left";
}

TEST_F(Context, AWindowWithoutAUsablePid) {
    for (const char* pid : {"", R"(, "pid": -1)", R"(, "pid": 1.5)", R"(, "pid": "7")"}) {
        desktop.clients({std::string(R"({"address": "0x1a", "title": "notes")") + pid + "}"});
        auto got = block_on(context(true, kSlowMachine));
        EXPECT_EQ(got["accessible"], Json::parse(R"({"available": false, "reason": "window PID unavailable"})"))
            << pid;
        EXPECT_EQ(got["class"], nullptr);
        EXPECT_EQ(got["composer_id"], nullptr);
    }
    EXPECT_TRUE(desktop.calls_of("python3").empty());
}

}  // namespace
}  // namespace kivo::desktop
