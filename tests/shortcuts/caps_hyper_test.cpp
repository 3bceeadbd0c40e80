#include "shortcuts/caps_hyper.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "desktop.hpp"
#include "support/support.hpp"

namespace kivo::shortcuts {
namespace {

using testing::bind;
using testing::CapsDesktop;
using testing::keyboard;
using Clock = std::chrono::steady_clock;

// Turns the outcome into text: the message of the error thrown, or "(no error)" when the check
// returns, so passing and refusing cases share one comparison.
std::string check() {
    return test::message_of([] { check_caps_hyper(); });
}
std::string verify() {
    return test::message_of([] { verify_caps_hyper(); });
}

TEST(KbOptions, EachGlobalOptionByTheFirstRuleThatApplies) {
    struct Case {
        const char* option;
        const char* conflict;  // nullptr: passes
    };
    // Some options fit two rules, and these rows pin which one wins: caps:swapescape is reported
    // as a swap and lv5:caps_switch as Level Five, though both also contain "caps". The passing
    // rows matter as much, since compose:caps and ctrl:nocaps mention Caps Lock and must still be
    // let through.
    const Case cases[] = {
        {"grp:alt_shift_toggle", nullptr},
        {"compose:caps", nullptr},
        {"caps:escape", nullptr},
        {"ctrl:nocaps", nullptr},
        {"shift:both_capslock_cancel", nullptr},
        {"hyper:mod3", nullptr},
        {"lv3:ralt_switch", nullptr},
        {"", nullptr},
        {"ctrl:swapcaps", "Caps Lock shortcuts cannot replace a keyboard swap"},
        {"caps:swapescape", "Caps Lock shortcuts cannot replace a keyboard swap"},
        {"hyper:mod4", "Hyper is already assigned to another keyboard modifier"},
        {"lv5:ralt_switch_lock", "Caps Lock shortcuts conflict with Level Five keyboard options"},
        {"lv5:caps_switch", "Caps Lock shortcuts conflict with Level Five keyboard options"},
        {"grp:caps_toggle", "Caps Lock shortcuts conflict with a custom Caps Lock keyboard option"},
        {"Caps:escape", nullptr},  // case-sensitive: no "caps" in it
    };
    for (const auto& c : cases) {
        auto verdict = kb_option_conflict(c.option);
        // "passes" stands for no conflict on both sides, so one comparison covers a missing
        // verdict and a wrong sentence alike.
        EXPECT_EQ(verdict.value_or("passes"), c.conflict ? c.conflict : "passes") << c.option;
    }
}

TEST(CheckCapsHyper, PassesACleanDesktopAfterAskingEachSourceInOrder) {
    CapsDesktop desktop;
    EXPECT_EQ(check(), "(no error)");
    // The whole call list is compared, so an extra, repeated or reordered query fails too. One
    // pgrep call covers the four remappers, with -x matching whole process names.
    EXPECT_EQ(desktop.calls_of("pgrep"), (std::vector<std::vector<std::string>>{{"-x", "kanata|keyd|kmonad|xremap"}}));
    EXPECT_EQ(desktop.calls_of("hyprctl"), (std::vector<std::vector<std::string>>{{"-j", "getoption", "input:kb_file"},
                                                                                {"-j", "getoption", "input:kb_options"},
                                                                                {"-j", "devices"},
                                                                                {"-j", "binds"}}));
}

TEST(CheckCapsHyper, GlobalOptionsThroughHyprland) {
    CapsDesktop desktop;
    struct Case {
        const char* kb_file;
        const char* kb_options;
        const char* error;
    };
    // "[[EMPTY]]" counts as no custom map, and spaces around an option are ignored. The last row
    // shows that the options are judged one at a time from the left: grp:caps_toggle comes first
    // and decides the message, although the Level Five rule ranks higher within a single option.
    const Case cases[] = {
        {"", "grp:alt_shift_toggle,compose:caps", "(no error)"},
        {"[[EMPTY]]", " caps:escape , ctrl:nocaps ", "(no error)"},
        {"/home/u/.config/xkb/custom.xkb", "", "Caps Lock shortcuts cannot replace a custom keyboard map"},
        {"", "caps:escape,ctrl:swapcaps", "Caps Lock shortcuts cannot replace a keyboard swap"},
        {"", "grp:caps_toggle,lv5:ralt_switch_lock", "Caps Lock shortcuts conflict with a custom Caps Lock keyboard option"},
    };
    for (const auto& c : cases) {
        desktop.global_options(c.kb_file, c.kb_options);
        EXPECT_EQ(check(), c.error) << c.kb_file << " " << c.kb_options;
    }
    // Replaces only the kb_options answer. Valid JSON without the option's text is an inspection
    // failure, not an empty option list; the next fixture shows that a parse error keeps its own
    // message.
    desktop.fixture("hyprctl.getoption.input:kb_options.out", R"({"option":"input:kb_options","int":0})");
    EXPECT_EQ(check(), "Could not inspect keyboard options");
    desktop.fixture("hyprctl.getoption.input:kb_options.out", "not json");
    EXPECT_EQ(check(), "invalid JSON");
}

TEST(CheckCapsHyper, Keyboards) {
    CapsDesktop desktop;
    struct Case {
        Json devices;
        const char* error;
    };
    // An empty keyboard list is told apart from a reply with no list at all, and each has its own
    // sentence. In the row with two keyboards only "b" conflicts, so a check that stopped after
    // the first would wrongly pass.
    const Case cases[] = {
        {testing::devices(Json::array()), "No keyboards are available for Caps Lock shortcuts"},
        {Json{{"mice", Json::array()}}, "Could not inspect keyboards"},
        {Json::array(), "Could not inspect keyboards"},
        {testing::devices(Json::array({keyboard("a", ""), keyboard("b", "grp:win_switch,lv5:ralt_switch")})),
         "Caps Lock shortcuts conflict with a keyboard's Level Five options"},
        // Virtual keyboards are checked like the others.
        {testing::devices(Json::array({keyboard("hl-virtual-keyboard-1", "lv5:ralt_switch")})),
         "Caps Lock shortcuts conflict with a keyboard's Level Five options"},
        {testing::devices(Json::array({Json{{"name", "a"}, {"options", nullptr}}})),
         "Could not inspect keyboard options"},
    };
    for (const auto& c : cases) {
        desktop.fixture("hyprctl.devices.out", c.devices.dump());
        EXPECT_EQ(check(), c.error) << c.devices.dump();
    }
}

TEST(CheckCapsHyper, LayoutProbeUsesTheRealKeyboardLibrary) {
    CapsDesktop desktop;
    struct Case {
        Json keyboards;
        const char* error;
    };
    // The offending layout belongs to the second keyboard, behind a harmless "us", so the probe
    // has to go past the first. A layout the library cannot load is refused, not taken as free of
    // conflicts.
    const Case cases[] = {
        {Json::array({keyboard("a", "", "us"), keyboard("b", "", "de", "nodeadkeys")}), "(no error)"},
        // Its Level Five key sits on Mod3.
        {Json::array({keyboard("a", "", "us"), keyboard("b", "", "ca", "multix")}),
         "This keyboard layout already uses Hyper's modifier; keep its current mapping"},
        {Json::array({keyboard("a", "", "no-such-layout")}),
         "Could not inspect a custom keyboard layout; keep its current mapping"},
    };
    for (const auto& c : cases) {
        desktop.keyboards(c.keyboards);
        EXPECT_EQ(check(), c.error) << c.keyboards.dump();
    }
}

TEST(CheckCapsHyper, ForeignBindsOnMod3) {
    CapsDesktop desktop;
    const char* used = "The Hyper modifier is already used by desktop shortcuts. Keep the existing mapping";
    struct Case {
        Json binds;
        const char* error;
    };
    // Bit 32 of the mask is MOD3 and may be combined with others: 32 | 4 is refused as much as
    // plain 32, while 64 alone is ignored. Kivo's own binds are recognised by their description,
    // so an empty or missing description counts as foreign. A reply that is not an array is an
    // inspection failure.
    const Case cases[] = {
        {Json::array({bind(32, "E", "Kivo dictation"), bind(32 | 64, "R", "Kivo voice actions"), bind(64, "E", "Files")}),
         "(no error)"},
        {Json::array({bind(32 | 4, "T", "Terminal")}), used},
        {Json::array({bind(32, "T", "Terminal", "resize")}), used},
        {Json::array({bind(32, "T", "")}), used},
        {Json::array({Json{{"modmask", 32}, {"key", "T"}}}), used},
        {Json::object(), "Could not inspect desktop shortcuts"},
    };
    for (const auto& c : cases) {
        desktop.binds(c.binds);
        EXPECT_EQ(check(), c.error) << c.binds.dump();
    }
}

TEST(CheckCapsHyper, ProgramsThatFail) {
    CapsDesktop desktop;
    // pgrep exits with 1 when nothing matches and with higher codes on errors. Status 2 must
    // therefore stop the check instead of reading as "no remapper".
    desktop.fixture("pgrep.status", "2\n");
    EXPECT_EQ(check(), "Could not inspect keyboard remappers");
    EXPECT_TRUE(desktop.calls_of("hyprctl").empty());

    // Status 1 lets the check go on, so the error below comes from the first hyprctl query.
    desktop.fixture("pgrep.status", "1\n");
    desktop.fixture("hyprctl.getoption.input:kb_file.status", "1\n");
    EXPECT_EQ(check(), "Hyprland command failed; check your desktop configuration");
}

TEST(Hypr, ReportsWhatKeptItFromRunning) {
    {
        test::StandIns desktop(std::vector<std::string>{}, "");  // not even `timeout`
        EXPECT_EQ(test::message_of([] { hypr({"version"}); }), "Could not contact Hyprland");
    }
    test::StandIns desktop(std::vector<std::string>{});  // no hyprctl
    EXPECT_EQ(test::message_of([] { hypr({"version"}); }), "Hyprland command failed; check your desktop configuration");
    desktop.add("hyprctl");
    // The output comes back as printed, trailing newline included, so callers parse or trim it
    // themselves.
    EXPECT_EQ(hypr({"-j", "version"}), "Hyprland stand-in\n");
    EXPECT_EQ(desktop.calls_of("hyprctl").back(), (std::vector<std::string>{"-j", "version"}));
}

// The real pgrep looks at every process of the machine, so this is the only
// test that runs it, and the only one that starts a process with a remapper's
// name.
TEST(CheckCapsHyper, RunningRemapperStopsTheCheckBeforeHyprland) {
    CapsDesktop desktop(false);
    EXPECT_EQ(check(), "(no error)");
    // The passing check above has already called hyprctl, so the test compares against this count
    // and not against zero.
    auto hyprctl_runs = desktop.calls_of("hyprctl").size();

    test::TempDir dir;
    auto keyd = dir.path() / "keyd";
    // On Linux a process started from a file takes its name from that file, so a copy of sleep
    // called keyd looks like the remapper to pgrep -x.
    std::filesystem::copy_file("/bin/sleep", keyd);
    test::BackgroundProcess remapper({keyd.string(), "60"}, dir.path() / "err");
    // The new process carries the name only once it has executed the copy; checking sooner could
    // miss it.
    ASSERT_TRUE(test::eventually([] {
        return test::run({"pgrep", "-x", "keyd"}).status == 0;
    }));
    EXPECT_EQ(check(),
              "A keyboard remapper is running. Keep its existing Caps Lock mapping and choose ordinary shortcuts instead");
    EXPECT_EQ(desktop.calls_of("hyprctl").size(), hyprctl_runs);
}

TEST(VerifyCapsHyper, WaitsForEveryRealKeyboardToShowTheMapping) {
    CapsDesktop desktop;
    // The virtual keyboard lacks the mapping and even has compose:caps, yet verification passes
    // because it is left out. The spaces around caps:hyper are tolerated as well. One query is
    // enough when the first answer is right.
    desktop.keyboards(Json::array({keyboard("hl-virtual-keyboard-7", "compose:caps"),
                                   keyboard("at", "grp:alt_shift_toggle, caps:hyper ,hyper:mod3")}));
    EXPECT_EQ(verify(), "(no error)");
    EXPECT_EQ(desktop.calls_of("hyprctl").size(), 1u);

    // Both wanted options are present, but compose:caps also claims the key, so the mapping does
    // not count as applied.
    desktop.keyboards(Json::array({keyboard("at", "caps:hyper,hyper:mod3,compose:caps")}));
    auto start = Clock::now();
    EXPECT_EQ(verify(), "A keyboard configuration overrides Caps Lock shortcuts; keep its existing mapping");
    // Only a lower bound, so that a slow machine cannot fail the test.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(450));  // nine pauses of 50 ms
    // Ten queries with nine pauses between them, on top of the one from the passing case: 1 + 10 =
    // 11.
    EXPECT_EQ(desktop.calls_of("hyprctl").size(), 11u);

    // With only a virtual keyboard there is nothing to wait for: the count rises by one, from 11
    // to 12, so this error is not retried.
    desktop.keyboards(Json::array({keyboard("hl-virtual-keyboard-1", "")}));
    EXPECT_EQ(verify(), "No keyboards are available for Caps Lock shortcuts");
    EXPECT_EQ(desktop.calls_of("hyprctl").size(), 12u);

    desktop.keyboards(Json::array({keyboard("at", "caps:hyper")}));
    // A failing hyprctl also ends the wait at once, taking the count from 12 to 13.
    desktop.fixture("hyprctl.devices.status", "1\n");
    EXPECT_EQ(verify(), "Hyprland command failed; check your desktop configuration");
    EXPECT_EQ(desktop.calls_of("hyprctl").size(), 13u);
}

}  // namespace
}  // namespace kivo::shortcuts
