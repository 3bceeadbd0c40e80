#include "desktop/hyprland.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <utility>

#include "desktop/hyprctl.hpp"
#include "desktop/process.hpp"
#include "helpers.hpp"
#include "stand-ins/stand_ins.hpp"
#include "support/support.hpp"

namespace kivo::desktop {
namespace {

using namespace std::chrono_literals;
using testing::block_on;
using testing::error_of;
using Args = std::vector<std::string>;

std::string client(const std::string& address, const std::string& title, const std::string& cls = "foot") {
    return R"({"address": ")" + address + R"(", "class": ")" + cls + R"(", "title": ")" + title + R"(", "pid": 7})";
}

// The hyprctl calls of the log as (signature or "-", arguments...).
std::vector<Args> hyprctl_calls(const test::StandIns& desktop) {
    std::vector<Args> out;
    for (auto& r : desktop.records()) {
        if (r.program != "hyprctl") continue;
        r.args.insert(r.args.begin(), r.signature.value_or("-"));
        out.push_back(std::move(r.args));
    }
    return out;
}

TEST(HyprctlRunner, DispatchRepliesDecideSuccess) {
    test::StandIns desktop({"hyprctl"});
    struct Case {
        std::optional<std::string> reply;  // nullopt: the stand-in's own "ok"
        std::string error;
    };
    const Case cases[] = {
        {std::nullopt, "(no error)"},
        {"ok\n", "(no error)"},
        {" ok ", "(no error)"},
        {"", "(no error)"},
        {"Ok\n", "Hyprland rejected synthetic input"},
        {"ok ok\n", "Hyprland rejected synthetic input"},
        {"error: no such window\n", "Hyprland rejected synthetic input"},
    };
    for (const auto& c : cases) {
        if (c.reply)
            desktop.fixture("hyprctl.dispatch.submap.out", *c.reply);
        else
            desktop.remove_fixture("hyprctl.dispatch.submap.out");
        EXPECT_EQ(error_of(hypr_dispatch(R"(hl.dsp.submap("kivo_error"))")), c.error) << c.reply.value_or("(own)");
    }
    // The first dispatch probes for the instance; it answers every one, a
    // rejection included, so the later ones go straight to it.
    auto calls = desktop.calls_of("hyprctl");
    ASSERT_EQ(calls.size(), 8u);
    EXPECT_EQ(calls[0], Args{"version"});
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i], (Args{"dispatch", R"(hl.dsp.submap("kivo_error"))"}));

    // A failed run is sent again after a probe, as a first dispatch would be.
    desktop.remove_fixture("calls.log");
    desktop.fixture("hyprctl.dispatch.submap.status", "1");
    EXPECT_EQ(error_of(hypr_dispatch(R"(hl.dsp.submap("kivo_error"))")), "Hyprland command failed");
    EXPECT_EQ(desktop.calls_of("hyprctl"), (std::vector<Args>{{"dispatch", R"(hl.dsp.submap("kivo_error"))"},
                                                             {"version"},
                                                             {"dispatch", R"(hl.dsp.submap("kivo_error"))"}}));
}

TEST(HyprctlRunner, InstancesAreTriedInTurnAndOnlyRespondingOnesGetTheDispatch) {
    test::TempHome home;
    test::StandIns desktop({"hyprctl"});
    // The inherited environment is broken; B answers; C has no socket.
    desktop.fixture("hyprctl.submap.status", "1");
    desktop.fixture("hyprctl.version.status", "1");
    auto b = desktop.instance("B");
    b.submap("kivo_error");
    std::filesystem::create_directories(std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / "hypr" / "C");

    EXPECT_EQ(block_on(current_submap()), "kivo_error");
    EXPECT_EQ(hyprctl_calls(desktop), (std::vector<Args>{{"-", "submap"}, {"B", "submap"}}));

    desktop.remove_fixture("calls.log");
    block_on(submap("kivo_recording"));
    EXPECT_EQ(hyprctl_calls(desktop), (std::vector<Args>{{"-", "version"},
                                                          {"B", "version"},
                                                          {"B", "dispatch", R"(hl.dsp.submap("kivo_recording"))"}}));
    EXPECT_EQ(b.current_submap(), "kivo_recording");

    // B is remembered while it answers; once gone, the next dispatch finds
    // the instance that answers now.
    desktop.remove_fixture("calls.log");
    block_on(hypr_dispatch(submap_expression("kivo_error")));
    EXPECT_EQ(hyprctl_calls(desktop), (std::vector<Args>{{"B", "dispatch", R"(hl.dsp.submap("kivo_error"))"}}));
    std::filesystem::remove(std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / "hypr" / "B" / ".socket.sock");
    desktop.remove_fixture("hyprctl.version.status");
    desktop.remove_fixture("calls.log");
    block_on(hypr_dispatch(submap_expression("kivo_recording")));
    EXPECT_EQ(hyprctl_calls(desktop), (std::vector<Args>{{"B", "dispatch", R"(hl.dsp.submap("kivo_recording"))"},
                                                          {"-", "version"},
                                                          {"-", "dispatch", R"(hl.dsp.submap("kivo_recording"))"}}));

    // The service's own signature is the inherited candidate, not a second one.
    test::ScopedEnv own("HYPRLAND_INSTANCE_SIGNATURE", "B");
    EXPECT_EQ(hypr_signatures(), std::vector<HyprInstance>{std::nullopt});
}

TEST(HyprctlRunner, AHangingRunTimesOutOnceAndIsKilledAndReaped) {
    test::TempHome home;
    test::StandIns desktop({"hyprctl"});
    desktop.instance("B");
    desktop.fixture("hyprctl.dispatch.delay", "4");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(hypr_dispatch(R"(hl.dsp.submap("kivo_error"))")), "Hyprland command timed out");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 3500ms) << "abandoned at its limit, not waited for";
    auto dispatches = 0;
    for (const auto& call : desktop.calls_of("hyprctl")) dispatches += call[0] == "dispatch";
    EXPECT_EQ(dispatches, 1) << "not retried on another instance";

    // Nor sent again when the instance that timed out was remembered.
    desktop.remove_fixture("hyprctl.dispatch.delay");
    block_on(hypr_dispatch(R"(hl.dsp.submap("kivo_error"))"));
    desktop.fixture("hyprctl.dispatch.delay", "4");
    desktop.remove_fixture("calls.log");
    EXPECT_EQ(error_of(hypr_dispatch(R"(hl.dsp.submap("kivo_error"))")), "Hyprland command timed out");
    EXPECT_EQ(hyprctl_calls(desktop), (std::vector<Args>{{"-", "dispatch", R"(hl.dsp.submap("kivo_error"))"}}));
    // Killed with its process group at the time-out (the stand-in's sleep
    // included) and reaped: hanging runs do not pile up.
    EXPECT_EQ(testing::child_processes(), 0);
    EXPECT_EQ(running_children(), 0u);

    // A query whose every candidate times out reports the plain failure.
    desktop.fixture("hyprctl.submap.delay", "2.2");
    desktop.instance("B").fixture("hyprctl.submap.status", "1");
    EXPECT_EQ(error_of(current_submap()), "Hyprland command failed");
}

TEST(HyprctlRunner, WithoutHyprctlQueriesAndDispatchesFailAsSpecified) {
    test::StandIns desktop(std::vector<std::string>{}, "");
    try {
        block_on(hypr_command({"version"}, std::nullopt));
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "could not run Hyprland command");
        EXPECT_EQ(e.causes(), std::vector<std::string>{"No such file or directory"});
    }
    EXPECT_EQ(error_of(submap("reset")), "Hyprland command failed");
    EXPECT_EQ(error_of(submap("kivo_recording")), "no responsive Hyprland instance");
    try {
        block_on(command_output("wl-paste", {"--list-types"}));
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "could not run desktop command");
    }
}

TEST(HyprctlRunner, AnAnswerOverOneMebibyteIsAFailedRun) {
    test::StandIns desktop({"hyprctl"});
    desktop.fixture("hyprctl.clients.out", std::string(1 << 20, 'x'));
    EXPECT_EQ(block_on(hypr_command({"clients", "-j"}, std::nullopt)).size(), 1u << 20);
    desktop.fixture("hyprctl.clients.out", std::string((1 << 20) + 1, 'x'));
    EXPECT_EQ(error_of(hypr_command({"clients", "-j"}, std::nullopt)), "Hyprland command failed");
    EXPECT_EQ(error_of(hypr_output({"clients", "-j"})), "Hyprland command failed");
    EXPECT_EQ(testing::child_processes(), 0) << "a hyprctl still writing is killed, not left";
}

TEST(CommandOutput, HasItsOwnFailureTextsAndTheClipboardsLimit) {
    test::StandIns desktop({"pactl"});
    // Far more than a hyprctl answer may hold: a clipboard's worth.
    desktop.fixture("pactl.out", std::string(3 << 20, 'x'));
    EXPECT_EQ(block_on(command_output("pactl", {"list", "x"})).size(), 3u << 20);
    // One byte over the cap fails the run. Read against a smaller cap than the
    // default: 32 MiB through a pipe within the two seconds is a question of
    // how busy the machine is, not of the rule.
    EXPECT_EQ(block_on(command_output("pactl", {"list", "x"}, 3u << 20)).size(), 3u << 20);
    EXPECT_EQ(error_of(command_output("pactl", {"list", "x"}, (3u << 20) - 1)), "desktop command failed");
    EXPECT_EQ(testing::child_processes(), 0) << "a program still writing is killed, not left";
    desktop.remove_fixture("pactl.out");
    desktop.fixture("pactl.status", "2");
    EXPECT_EQ(error_of(command_output("pactl", {})), "desktop command failed");
}

TEST(Submap, ResetLeavesOnlyTheProgramsOwnSubmaps) {
    test::StandIns desktop({"hyprctl"});
    struct Case {
        std::string current;  // what `hyprctl submap` prints
        std::string name;
        bool dispatched;
    };
    const Case cases[] = {
        {"kivo_error\n", "default", true},   {"  kivo_suppress \n", "reset", true},
        {"kivo_recording", "reset", true},   {"my_map\n", "reset", false},
        {"default\n", "reset", false},       {"Kivo_recording\n", "reset", false},
        {"", "reset", false},
    };
    bool probed = false;  // only the first dispatch looks for the instance
    for (const auto& c : cases) {
        desktop.remove_fixture("calls.log");
        desktop.fixture("hyprctl.submap.out", c.current);
        block_on(submap(c.name));
        auto calls = desktop.calls_of("hyprctl");
        std::vector<Args> expected{{"submap"}};
        if (c.dispatched && !std::exchange(probed, true)) expected.push_back({"version"});
        if (c.dispatched) expected.push_back({"dispatch", R"(hl.dsp.submap("reset"))"});
        EXPECT_EQ(calls, expected) << c.current;
    }
}

TEST(Submap, SettingDispatchesEveryTimeAndStrangeNamesRunNothing) {
    test::StandIns desktop({"hyprctl"});
    block_on(submap("kivo_recording"));
    block_on(submap("kivo_recording"));
    EXPECT_EQ(desktop.calls_of("hyprctl").size(), 3u) << "no submap query, one probe, two dispatches";
    EXPECT_EQ(desktop.current_submap(), "kivo_recording");
    for (const char* name : {"Reset", "KIVO_RECORDING", "kivo_recording ", "", "my_map"})
        EXPECT_EQ(error_of(submap(name)), "invalid desktop submap") << name;
    EXPECT_EQ(desktop.calls_of("hyprctl").size(), 3u);
}

TEST(Windows, ClosingByTitleTakesTheFirstValidAddress) {
    test::StandIns desktop({"hyprctl"});
    const std::string marker = "Kivo · Correction review · ";
    desktop.clients({client("0x", marker + "1"), client("0x2B", marker + "2"), client("0x3c", marker + "3")});
    block_on(close_window_with_title(marker));
    EXPECT_EQ(desktop.calls_of("hyprctl").back(),
              (Args{"dispatch", R"(hl.dsp.window.close({ window = "address:0x2B" }))"}));
    EXPECT_EQ(desktop.state("hyprctl.closed"), "0x2B\n");

    desktop.remove_fixture("calls.log");
    block_on(close_window_with_title("Kivo · Message composer · "));
    block_on(close_window_with_title(""));
    EXPECT_EQ(desktop.calls_of("hyprctl"), (std::vector<Args>{{"clients", "-j"}}))
        << "nothing to close; an empty marker runs nothing";

    desktop.fixture("hyprctl.clients.out", "[{\"title\": ");
    EXPECT_EQ(error_of(close_window_with_title(marker)), "Hyprland returned invalid client data");
}

TEST(Windows, LookupSkipsWhatTheTitleCheckRefuses) {
    const Json clients = Json::parse(R"([
        {"address": "0x1", "class": "foot"},
        {"address": "0x2", "title": 5},
        {"address": 12, "title": "notes - Kivo · Review"},
        {"address": "0xg1", "title": "Kivo · Review"},
        {"title": "Kivo · Review"},
        {"address": "0xAb", "title": "draft - Kivo · Review - Chromium"}
    ])");
    EXPECT_EQ(first_window_with_title(clients, "Kivo · Review"), "0xAb");
    EXPECT_EQ(first_window_with_title(clients, "kivo · review"), std::nullopt);
    EXPECT_EQ(first_window_with_title(clients, ""), std::nullopt);
    EXPECT_EQ(first_window_with_title(Json::object(), "Kivo"), std::nullopt);
    EXPECT_EQ(first_window_with_title(Json::array(), "Kivo"), std::nullopt);

    auto check = [](std::string_view output, std::string_view marker) -> std::string {
        try {
            return has_title_in_clients(output, marker) ? "yes" : "no";
        } catch (const Error& e) {
            return e.message();
        }
    };
    const std::string composer_page =
        R"([{"address": "0x9", "class": "chromium-127.0.0.1__composer-Default", "title": "127.0.0.1_/composer"}])";
    EXPECT_EQ(check(clients.dump(), "Kivo · Review"), "Hyprland returned invalid client data")
        << "a client without a string title";
    EXPECT_EQ(check(composer_page, "Kivo · Correction review · abc"), "yes");
    EXPECT_EQ(check(R"([{"class": "x-127.0.0.1__composer-y", "title": "Kivo · Message composer"}])", "z"), "yes");
    EXPECT_EQ(check(R"([{"class": "foot", "title": "127.0.0.1_/composer"}])", "z"), "no");
    EXPECT_EQ(check("{}", "z"), "Hyprland returned invalid client data");
    EXPECT_EQ(check("not json", "z"), "Hyprland returned invalid client data");
    EXPECT_EQ(check("not json", ""), "window title marker is empty");

    test::StandIns desktop({"hyprctl"});
    desktop.fixture("hyprctl.clients.out", composer_page);
    EXPECT_TRUE(block_on(has_window_with_title("any marker")));
}

TEST(Windows, FocusActiveWindowAndTarget) {
    test::StandIns desktop({"hyprctl"});
    desktop.clients({client("0x1a", "Kivo · Message composer · x"), R"({"address": "0x2b", "title": "notes"})"});
    EXPECT_EQ(error_of(focus_window("0x")), "focus target is invalid");
    EXPECT_EQ(error_of(focus_window_with_title("absent")), "window with the requested title is not open");
    block_on(focus_window_with_title("Message composer"));
    EXPECT_EQ(desktop.state("hyprctl.active"), "0x1a\n");
    block_on(focus_window("0x2b"));
    EXPECT_EQ(block_on(active_target()), Json::parse(R"({"address": "0x2b", "class": null, "title": "notes"})"));
    EXPECT_EQ(block_on(active_window())["address"], "0x2b");

    desktop.fixture("hyprctl.activewindow.out", "garbage");
    EXPECT_EQ(error_of(active_target()), "Hyprland returned invalid active-window data");
}

TEST(Windows, OnboardingWindowAddress) {
    auto find = [](std::string_view list) -> std::string {
        try {
            return onboarding_window_address(Json::parse(list));
        } catch (const Error& e) {
            return e.message();
        }
    };
    const std::string welcome = R"("class": "chromium-127.0.0.1__onboarding-Default", "title": "Kivo · Welcome")";
    EXPECT_EQ(find(R"([{"address": "0xz", )" + welcome + R"(}, {"address": "0x5", )" + welcome + "}]"), "0x5");
    EXPECT_EQ(find(R"([{"address": "0x5", "class": "chromium-127.0.0.1__history-Default", "title": "Kivo · Welcome"}])"),
              "The setup window was not found. Close this window manually.");
    EXPECT_EQ(find(R"([{"address": "0x5", )" + welcome.substr(0, welcome.size() - 1) + R"( back"}])"),
              "The setup window was not found. Close this window manually.");
    EXPECT_EQ(find(R"({"address": "0x5"})"), "Invalid window list");
}

}  // namespace
}  // namespace kivo::desktop
