#include "desktop_port/system_desktop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "runtime/runtime.hpp"
#include "stand-ins/focused_text_provider.hpp"
#include "stand-ins/stand_ins.hpp"
#include "support/support.hpp"

namespace kivo::desktop_port {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

const std::string kComposer = "Kivo · Message composer · 0f8fad5b-d9cb-469f-a165-70867728950e";

// Two windows on a stand-in desktop, the first one focused, and the port
// through which the engine reaches them.
class SystemDesktopTest : public ::testing::Test {
protected:
    SystemDesktopTest() {
        desktop.clients({R"({"address": "0x1a", "class": "foot", "title": "~", "pid": 7})",
                         R"({"address": "0x2b", "class": "chromium", "title": ")" + kComposer + R"( - Chromium"})"});
        desktop.active("0x1a");
    }
    template <class T>
    T run(runtime::Awaitable<T> work) {
        return rt.block_on(std::move(work));
    }

    test::TempHome home;
    test::StandIns desktop{{"hyprctl", "wl-copy", "wl-paste", "python3", "omarchy"}};
    // Two workers, as the daemon runs.
    runtime::Runtime rt{2};
    std::shared_ptr<DesktopPort> port = std::make_shared<SystemDesktop>();
};

TEST_F(SystemDesktopTest, EachOperationReachesTheDesktopWithItsArguments) {
    test::FocusedTextProvider provider(
        {R"(line {"schema_version":1,"focused":true,"valid":true,"program":"foot","frontend":"atspi","text":"ab",)"
         R"("cursor":1,"anchor":1,"selection":"","timestamp_ms":5,"focus_generation":1,"revision":2,)"
         R"("sensitive":false})"},
        std::getenv("XDG_RUNTIME_DIR"));
    // The stand-in may miss the 120 ms deadline on a loaded machine.
    Json report;
    for (int i = 0; i < 3 && (report.is_null() || report.contains("status")); ++i) report = run(port->focused_text());
    EXPECT_EQ(report["text"], "ab");

    EXPECT_EQ(run(port->active_target()), Json::parse(R"({"address": "0x1a", "class": "foot", "title": "~"})"));
    EXPECT_EQ(run(port->context(false))["address"], "0x1a");
    Json target = {{"address", "0x1a"}, {"class", "foot"}};
    // The window has no rectangle on this desktop: the collection stops there.
    auto collected = run(port->collect_context(target, {"rejected"}));
    EXPECT_EQ(collected["status"], "unavailable");
    EXPECT_EQ(collected["reason"], "active window has invalid geometry");

    run(port->submap("kivo_recording"));
    EXPECT_EQ(desktop.current_submap(), "kivo_recording");
    run(port->submap("reset"));

    run(port->copy("copied text"));
    EXPECT_EQ(desktop.clipboard(), "copied text");

    auto cancel = std::make_shared<std::atomic<bool>>(false);
    runtime::Event ready;
    ready.set();
    run(port->paste("into the focused one", "SHIFT,Insert", false, false, cancel, ready, std::nullopt));
    EXPECT_EQ(desktop.received("0x1a"), "into the focused one");
    run(port->paste_into("0x2b", "into the composer", "CTRL,V", false, false, cancel));
    EXPECT_EQ(desktop.received("0x2b"), "into the composer");
    *cancel = true;
    EXPECT_EQ(test::message_of([&] { run(port->paste_into("0x2b", "late", "CTRL,V", false, false, cancel)); }),
              "delivery cancelled");
    EXPECT_EQ(desktop.received("0x2b"), "into the composer");

    EXPECT_TRUE(run(port->has_window_with_title(kComposer)));
    EXPECT_FALSE(run(port->has_window_with_title("Kivo · Correction review · ")));
    run(port->focus_window_with_title(kComposer));
    EXPECT_EQ(run(port->active_target())["address"], "0x2b");
    run(port->focus_window("0x1a"));
    EXPECT_EQ(run(port->active_target())["address"], "0x1a");
    EXPECT_EQ(test::message_of([&] { run(port->focus_window("1a")); }), "focus target is invalid");
    run(port->close_window_with_title(kComposer));
    EXPECT_EQ(desktop.state("hyprctl.closed"), "0x2b\n");
}

TEST_F(SystemDesktopTest, ContextWithoutTheProbeNeverStartsIt) {
    desktop.fixture("python3.out", R"({"available": true, "text": "héllo"})");
    auto without = run(port->context(false));
    EXPECT_EQ(without["accessible"], Json::parse(R"({"available": false, "reason": "disabled"})"));
    EXPECT_TRUE(desktop.calls_of("python3").empty());
    // Asked for, it is tried (a loaded machine may run the stand-in past the
    // probe's limit, so only that the answer is no longer "disabled" counts).
    EXPECT_NE(run(port->context(true))["accessible"], without["accessible"]);
}

TEST_F(SystemDesktopTest, OpenReturnsBeforeThePageWindowAppears) {
    const std::string composer_window =
        R"({"address": "0x3c", "class": "chromium-127.0.0.1__composer-Default", "title": "Kivo · Composer", "floating": false})";
    desktop.fixture("omarchy.launch.delay", "1");
    desktop.fixture("omarchy.launch.apply/hyprctl.clients.out",
                    "[\n" + std::string(R"({"address": "0x1a", "class": "foot", "title": "~", "pid": 7})") + ",\n" +
                        composer_window + "\n]\n");

    port->open(17843, "/composer");
    EXPECT_EQ(desktop.state("hyprctl.clients.out").find("0x3c"), std::string::npos) << "returned after the window";

    // The launcher was started with the page's address.
    ASSERT_TRUE(desktop.wait_for_calls("omarchy", 1));
    EXPECT_EQ(desktop.calls_of("omarchy")[0], (Args{"launch", "webapp", "http://127.0.0.1:17843/composer"}));
    // The call left a keeper behind that makes the window float once it is
    // there; it gives up 5 s after the call at the latest, and settles 1 s
    // after it first saw the window. Let it end before this desktop goes.
    test::eventually([&] { return desktop.state("hyprctl.floating").find("0x3c") != std::string::npos; }, 6s);
    std::this_thread::sleep_for(1500ms);
}

}  // namespace
}  // namespace kivo::desktop_port
