#include "desktop/paste.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "desktop/clipboard.hpp"
#include "helpers.hpp"
#include "stand-ins/stand_ins.hpp"
#include "stand-ins/user_manager.hpp"
#include "support/support.hpp"

namespace kivo::desktop {
namespace {

using namespace std::chrono_literals;
using testing::block_on;
using testing::error_of;
using Args = std::vector<std::string>;

const std::string kInsert = R"(hl.dsp.send_shortcut({ window = "address:0x1a", mods = "SHIFT", key = "Insert" }))";
const std::string kReturn = R"(hl.dsp.send_shortcut({ window = "address:0x1a", mods = "", key = "Return" }))";
const std::string kSuppress = R"(hl.dsp.submap("kivo_suppress"))";
const std::string kReset = R"(hl.dsp.submap("reset"))";

TEST(PasteShortcut, ThreeFormsAfterSpacesAndCase) {
    struct Case {
        std::string text;
        std::optional<Shortcut> keys;
    };
    const Case cases[] = {
        {"SHIFT,Insert", Shortcut{"SHIFT", "Insert"}},
        {" shift , insert", Shortcut{"SHIFT", "Insert"}},
        {"ctrl,v", Shortcut{"CTRL", "V"}},
        {"Control , V", Shortcut{"CTRL", "V"}},
        {"CTRL+V", std::nullopt},
        {"CTRL,V,X", std::nullopt},
        {"SHIFT,\tINSERT", std::nullopt},
        {"SUPER,V", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        std::optional<Shortcut> got;
        try {
            got = parse_shortcut(c.text);
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "unsupported paste shortcut");
        }
        EXPECT_EQ(got, c.keys) << c.text;
    }
}

// A desktop with the focused window 0x1a, the clipboard stand-ins and a
// clipboard history to restore.
class Paste : public ::testing::Test {
protected:
    Paste() {
        desktop.clients({R"({"address": "0x1a", "class": "foot", "title": "~", "pid": 7})"});
        desktop.active("0x1a");
        test::write_file(std::filesystem::path(std::getenv("XDG_STATE_HOME")) / "omarchy/clipboard-history.json",
                         R"([{"type": "text", "text": "from before"}])");
    }
    int restores() const {
        int n = 0;
        for (const auto& name : log.names()) n += name.starts_with("clipboard_restore") || name == "clipboard_restored";
        return n;
    }
    bool restored() const {
        return test::eventually([this] { return log.count("clipboard_restored") == 1; });
    }
    // hyprctl and the clipboard programs, in the order they ran.
    std::vector<Args> sequence() const {
        std::vector<Args> out;
        for (auto& r : desktop.records()) {
            r.args.insert(r.args.begin(), r.program);
            out.push_back(std::move(r.args));
        }
        return out;
    }
    double time_of(const Args& call) const {
        for (auto& r : desktop.records()) {
            r.args.insert(r.args.begin(), r.program);
            if (r.args == call) return r.time;
        }
        return -1;
    }

    test::TempHome home;
    test::StandIns desktop{{"hyprctl", "wl-copy", "wl-paste"}};
    test::LogCapture log;
    std::atomic<bool> cancel{false};
};

TEST_F(Paste, PrivateSubmitUnderTheRecordingSubmap) {
    desktop.submap("kivo_recording");
    block_on(paste("dictated text", " shift , insert", true, true, cancel));
    ASSERT_TRUE(restored());

    // The paste itself, in order; the restore runs beside the final reset.
    std::vector<Args> pasting;
    for (auto& call : sequence())
        if (call[0] == "hyprctl" || (call[0] == "wl-copy" && pasting.size() < 5)) pasting.push_back(call);
    const std::vector<Args> expected = {
        {"hyprctl", "activewindow", "-j"},
        {"hyprctl", "submap"},
        {"hyprctl", "version"},
        {"hyprctl", "dispatch", kSuppress},
        {"wl-copy", "--type", "text/plain;charset=utf-8", "--sensitive"},
        // The instance that took the first dispatch takes the rest unprobed.
        {"hyprctl", "dispatch", kInsert},
        {"hyprctl", "dispatch", kReturn},
        {"hyprctl", "submap"},
        {"hyprctl", "dispatch", kReset},
    };
    // The focused window and the submap are read side by side.
    if (pasting.size() >= 2) std::sort(pasting.begin(), pasting.begin() + 2);
    EXPECT_EQ(pasting, expected);
    EXPECT_GE(time_of({"hyprctl", "dispatch", kReturn}) - time_of({"hyprctl", "dispatch", kInsert}), 0.150);

    // The restore: the clipboard checked, then the history entry written back privately.
    EXPECT_EQ(desktop.calls_of("wl-paste"),
              (std::vector<Args>{{"--list-types"}, {"--type", "text/plain;charset=utf-8", "--no-newline"}}));
    EXPECT_GE(time_of({"wl-paste", "--list-types"}) - time_of({"hyprctl", "dispatch", kReturn}), 0.350);
    std::vector<test::StandInCall> copies;
    for (auto& r : desktop.records())
        if (r.program == "wl-copy") copies.push_back(r);
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0].input, "dictated text");
    EXPECT_EQ(copies[1].args, (Args{"--type", "text/plain;charset=utf-8", "--sensitive"}));
    EXPECT_EQ(copies[1].input, "from before");
    EXPECT_GT(copies[1].time, time_of({"wl-paste", "--type", "text/plain;charset=utf-8", "--no-newline"}));
    EXPECT_EQ(desktop.received("0x1a"), "dictated text\n");
    EXPECT_EQ(desktop.current_submap(), "default");
    EXPECT_EQ(desktop.clipboard(), "from before");
    EXPECT_EQ(log.events("clipboard_restored")[0]["fields"]["mime_type"], "text/plain;charset=utf-8");
}

TEST_F(Paste, APrivatePasteOfTextWithControlsStillPutsTheUsersClipboardBack) {
    // The clipboard gets the text without its controls; the restore must look
    // for that, or it takes the pasted text for a newer selection and leaves it.
    struct Case {
        const char* name;
        std::string text;
        std::string received;
    };
    const Case cases[] = {
        {"plain", "Hello there, see you soon.", "Hello there, see you soon."},
        {"line separator", "Hello there,\u2028see you soon.", "Hello there,see you soon."},
        {"CR LF", "Line one\r\nline two", "Line one\nline two"},
        {"right-to-left override", "abc\u202Edef", "abcdef"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = desktop.received("0x1a").size();
        block_on(paste_into("0x1a", c.text, "CTRL,V", false, true, cancel));
        ++n;
        ASSERT_TRUE(test::eventually([&] { return restores() == n; }));
        EXPECT_EQ(desktop.received("0x1a").substr(before), c.received);
        EXPECT_EQ(log.count("clipboard_restored"), n);
        EXPECT_EQ(desktop.clipboard(), "from before");
    }
}

TEST_F(Paste, CancelDuringThePauseSkipsReturnButStillResetsAndRestores) {
    desktop.submap("kivo_recording");
    auto go = home.home() / "go";
    desktop.fixture("hyprctl.dispatch.send_shortcut.until", go.string());
    // Raised while the paste shortcut is being sent: the next check is the
    // one after the 150 ms pause.
    std::thread canceller([&] {
        desktop.wait_for_calls("wl-copy", 1);
        test::eventually([&] { return time_of({"hyprctl", "dispatch", kInsert}) > 0; });
        cancel = true;
        test::write_file(go, "");
    });
    EXPECT_EQ(error_of(paste_into("0x1a", "dictated text", "SHIFT,Insert", true, true, cancel)), "delivery cancelled");
    canceller.join();
    EXPECT_EQ(desktop.state("hyprctl.shortcuts"), "0x1a\tSHIFT\tInsert\n") << "no Return";
    EXPECT_EQ(desktop.received("0x1a"), "dictated text");
    EXPECT_EQ(desktop.current_submap(), "default");
    EXPECT_EQ(desktop.calls_of("hyprctl").back(), (Args{"dispatch", kReset}));
    EXPECT_TRUE(restored());
}

TEST_F(Paste, NothingRunsOnceCancelledOrWithoutText) {
    cancel = true;
    EXPECT_EQ(error_of(paste("text", "CTRL,V", false, false, cancel)), "delivery cancelled");
    EXPECT_EQ(error_of(paste_into("0x1a", "text", "CTRL,V", false, false, cancel)), "delivery cancelled");
    cancel = false;
    EXPECT_EQ(error_of(paste("", "CTRL,V", false, false, cancel)), "cannot paste empty text");
    EXPECT_EQ(error_of(paste_into("0x", "text", "CTRL,V", false, false, cancel)), "paste target is invalid");
    EXPECT_EQ(error_of(paste_into("0x1a", "text", "CTRL+V", false, false, cancel)), "unsupported paste shortcut");
    EXPECT_TRUE(desktop.calls().empty());
}

TEST_F(Paste, FocusedWindowProblems) {
    desktop.fixture("hyprctl.activewindow.out", R"({"class": "foot"})");
    EXPECT_EQ(error_of(paste("text", "CTRL,V", false, false, cancel)), "paste target is invalid");
    desktop.fixture("hyprctl.activewindow.out", "garbage");
    try {
        block_on(paste("text", "CTRL,V", false, false, cancel));
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "could not identify focused window");
        EXPECT_EQ(e.causes(), std::vector<std::string>{"Hyprland returned invalid active-window data"});
    }
}

TEST_F(Paste, TheReadsEndItInTheirOwnOrderBeforeAnythingChanges) {
    // Read side by side, the focused window's failure still comes first, the
    // submap's next; either way nothing reaches the clipboard or a window.
    struct Case {
        const char* name;
        bool window_fails;
        bool submap_fails;
        const char* error;
    } cases[] = {
        {"both fail", true, true, "could not identify focused window"},
        {"the window fails", true, false, "could not identify focused window"},
        {"the submap fails", false, true, "Hyprland command failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktop.submap("kivo_recording");
        desktop.remove_fixture("hyprctl.activewindow.out");
        desktop.remove_fixture("hyprctl.submap.status");
        if (c.window_fails) desktop.fixture("hyprctl.activewindow.out", "garbage");
        if (c.submap_fails) desktop.fixture("hyprctl.submap.status", "1");
        EXPECT_EQ(error_of(paste("text", "CTRL,V", false, false, cancel)), c.error);
        EXPECT_TRUE(desktop.calls_of("wl-copy").empty());
        for (const auto& call : desktop.calls_of("hyprctl")) EXPECT_NE(call[0], "dispatch");
        EXPECT_EQ(desktop.current_submap(), "kivo_recording");
    }
    // An unsupported shortcut ends the paste once the window is known,
    // before the submap is read.
    desktop.remove_fixture("hyprctl.activewindow.out");
    desktop.remove_fixture("hyprctl.submap.status");
    auto before = desktop.calls_of("hyprctl").size();
    EXPECT_EQ(error_of(paste("text", "CTRL+V", false, false, cancel)), "unsupported paste shortcut");
    auto calls = desktop.calls_of("hyprctl");
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back(), (Args{"activewindow", "-j"}));
}

TEST_F(Paste, ReadsTheCompositorButChangesNothingUntilItsCallerIsReady) {
    desktop.submap("kivo_recording");
    runtime::Event ready;
    auto pasted = std::async(std::launch::async,
                             [&] { block_on(paste("dictated text", "SHIFT,Insert", false, false, cancel, ready)); });
    // A failed assertion must not leave the paste waiting for ever.
    struct Release {
        runtime::Event& ready;
        ~Release() { ready.set(); }
    } release{ready};
    ASSERT_TRUE(test::eventually([&] { return desktop.calls_of("hyprctl").size() == 2; }));
    std::this_thread::sleep_for(300ms);
    auto reads = sequence();
    std::sort(reads.begin(), reads.end());
    EXPECT_EQ(reads, (std::vector<Args>{{"hyprctl", "activewindow", "-j"}, {"hyprctl", "submap"}}));
    ready.set();
    pasted.get();
    EXPECT_EQ(desktop.received("0x1a"), "dictated text");
    EXPECT_EQ(desktop.current_submap(), "default");

    // A read that fails ends the paste without waiting: nothing was changed.
    desktop.submap("kivo_recording");
    desktop.fixture("hyprctl.activewindow.out", "garbage");
    runtime::Event never;
    EXPECT_EQ(error_of(paste("text", "CTRL,V", false, false, cancel, never)), "could not identify focused window");
    EXPECT_EQ(desktop.current_submap(), "kivo_recording");
}

TEST_F(Paste, AWindowTheCallerJustReadIsNotReadAgain) {
    // The focused window the stand-in would name is another one: the paste
    // goes where the caller's window says, and reads only the submap.
    desktop.active("0x2b");
    desktop.submap("kivo_recording");
    Json seen{{"address", "0x1a"}, {"class", "foot"}, {"title", "~"}};
    block_on(paste("dictated text", "CTRL,V", false, false, cancel, std::nullopt, seen));
    EXPECT_EQ(desktop.received("0x1a"), "dictated text");
    auto calls = desktop.calls_of("hyprctl");
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), (Args{"submap"}));
    for (const auto& call : calls) EXPECT_NE(call.front(), "activewindow");
    EXPECT_EQ(desktop.current_submap(), "default");

    // A window without a usable address ends the paste as a read one would,
    // before anything changes.
    desktop.submap("kivo_recording");
    for (const Json& window : {Json::object(), Json{{"address", nullptr}, {"class", "foot"}, {"title", "~"}},
                               Json{{"address", "0x1a; rm"}}, Json::array()}) {
        SCOPED_TRACE(window.dump());
        EXPECT_EQ(error_of(paste("text", "CTRL,V", false, false, cancel, std::nullopt, window)),
                  "paste target is invalid");
        EXPECT_EQ(desktop.current_submap(), "kivo_recording");
    }
    EXPECT_EQ(desktop.calls_of("wl-copy").size(), 1u);
}

// Children of this process running the wl-copy stand-in.
TEST_F(Paste, APasteThatEndsBeforeItsWriteLeavesTheClipboardAlone) {
    // The clipboard program starts only at the write, after the submap switch.
    desktop.submap("kivo_recording");
    block_on(paste_into("0x1a", "text", "CTRL,V", false, false, cancel));
    EXPECT_EQ(desktop.received("0x1a"), "text");
    EXPECT_LT(time_of({"hyprctl", "dispatch", kSuppress}), time_of({"wl-copy", "--type", "text/plain;charset=utf-8"}));

    auto go = home.home() / "go";
    struct Case {
        const char* name;
        const char* fixture;
        bool cancel_during_read;
        const char* error;
    } cases[] = {
        {"the submap read fails", "hyprctl.submap.status", false, "Hyprland command failed"},
        {"the suppress switch fails", "hyprctl.dispatch.submap.status", false, "Hyprland command failed"},
        {"cancelled during the read", nullptr, true, "delivery cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktop.set_clipboard("the user's", {"text/plain;charset=utf-8"});
        desktop.submap("kivo_recording");
        std::filesystem::remove(go);
        desktop.fixture("hyprctl.submap.until", go.string());
        desktop.remove_fixture("hyprctl.submap.status");
        desktop.remove_fixture("hyprctl.dispatch.submap.status");
        if (c.fixture) desktop.fixture(c.fixture, "1");
        cancel = false;
        const auto copies = desktop.calls_of("wl-copy").size();
        const auto reads = desktop.calls_of("hyprctl").size();
        std::thread canceller([&] {
            // The paste waits for the submap now.
            test::eventually([&] { return desktop.calls_of("hyprctl").size() > reads; });
            if (c.cancel_during_read) cancel = true;
            test::write_file(go, "");
        });
        EXPECT_EQ(error_of(paste_into("0x1a", "text", "CTRL,V", false, false, cancel)), c.error);
        canceller.join();
        EXPECT_EQ(desktop.calls_of("wl-copy").size(), copies);
        EXPECT_EQ(testing::child_processes(), 0);
        EXPECT_EQ(desktop.clipboard(), "the user's");
    }
}

TEST_F(Paste, OtherSubmapsAreNotSuppressedAndFailuresStillReset) {
    desktop.submap("kivo_execution");
    block_on(paste("text", "CTRL,V", false, false, cancel));
    for (const auto& call : desktop.calls_of("hyprctl")) EXPECT_NE(call[0] + call.back(), "dispatch" + kSuppress);
    EXPECT_EQ(desktop.current_submap(), "kivo_execution");
    EXPECT_EQ(desktop.received("0x1a"), "text");

    desktop.submap("kivo_recording");
    desktop.fixture("hyprctl.dispatch.send_shortcut.status", "1");
    EXPECT_EQ(error_of(paste("text", "CTRL,V", false, false, cancel)), "Hyprland command failed");
    EXPECT_EQ(desktop.current_submap(), "default") << "reset after the failed shortcut";

    // A reset that fails replaces the paste's own error: once in the
    // suppress submap, Hyprland stops answering submap queries.
    desktop.submap("kivo_recording");
    desktop.fixture("hyprctl.dispatch.send_shortcut.out", "refused\n");
    desktop.fixture("hyprctl.dispatch.submap.apply/hyprctl.submap.status", "1");
    EXPECT_EQ(error_of(paste("text", "CTRL,V", false, false, cancel)), "Hyprland command failed");
}

TEST_F(Paste, WhatTheClipboardIsLeftHoldingIsHandedToTheServiceManager) {
    // Each copy forks a server that serves the clipboard, as wl-copy does.
    desktop.fixture("wl-copy.serve", "");
    std::optional<test::UserManager> manager(std::in_place, desktop.state_dir());
    auto kept = [&] { return log.count("clipboard_kept"); };
    auto not_kept = [&] { return log.events("clipboard_not_kept"); };
    auto read = [] { return test::run({"wl-paste", "--no-newline"}).out; };
    const auto programs = desktop.calls().size();
    struct Case {
        const char* name;
        std::function<void()> act;
        std::string clipboard;
    };
    const Case cases[] = {
        // The private text is not kept; the user's own clipboard put back is.
        {"a private paste", [&] { block_on(paste("dictated", "CTRL,V", false, true, cancel)); }, "from before"},
        {"a paste", [&] { block_on(paste("dictated", "CTRL,V", false, false, cancel)); }, "dictated"},
        {"a copy", [&] { block_on(copy("copied")); }, "copied"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.act();
        ++n;
        ASSERT_TRUE(test::eventually([&] { return kept() == n; })) << ::testing::PrintToString(log.lines());
        auto calls = desktop.calls_of("systemd");
        ASSERT_EQ(calls.size(), static_cast<std::size_t>(n));
        // The process that serves the clipboard now, moved into a scope of its own.
        const auto current = desktop.state("clipboard.current");
        const auto server = desktop.state(current.substr(0, current.find('\n')) + ".server");
        const std::string pid = server.substr(0, server.find('\n'));
        // Named by the server and a random part, which no scope of an
        // earlier server with the same pid (after pids wrapped) can hold.
        const std::string unit = log.events("clipboard_kept").back()["fields"]["unit"];
        EXPECT_THAT(unit, ::testing::MatchesRegex("kivo-clipboard-" + pid + "-[0-9a-f]{16}\\.scope"));
        const Args expected = {"StartTransientUnit", unit, "fail", "Description=Clipboard kept by Kivo",
                               "CollectMode=inactive-or-failed", "PIDs=" + pid};
        EXPECT_EQ(calls.back(), expected);
        EXPECT_EQ(read(), c.clipboard);
    }
    // The hand-over starts no program: the clipboard's own and Hyprland's only.
    const auto all = desktop.calls();
    for (auto call = all.begin() + static_cast<std::ptrdiff_t>(programs); call != all.end(); ++call)
        EXPECT_TRUE(call->at(0) == "hyprctl" || call->at(0) == "wl-copy" || call->at(0) == "wl-paste" ||
                    call->at(0) == "systemd")
            << call->at(0);

    // Without a manager, or without a bus, the clipboard stays as it is and
    // the paste is unaffected.
    struct Missing {
        const char* name;
        std::function<void()> remove;
        std::string error;
    };
    const Missing missing[] = {
        // The bus's own words, which depend on the services it could start.
        {"no manager on the bus", [&] { manager->stop(); }, "org.freedesktop.systemd1"},
        {"no bus", [&] { manager.reset(); }, "could not reach the service manager"},
    };
    for (const auto& m : missing) {
        SCOPED_TRACE(m.name);
        m.remove();
        const auto before = not_kept().size();
        block_on(paste("unkept", "CTRL,V", false, false, cancel));
        ASSERT_TRUE(test::eventually([&] { return not_kept().size() == before + 1; }));
        EXPECT_THAT(not_kept().back()["fields"]["error"].get<std::string>(), ::testing::HasSubstr(m.error));
        EXPECT_EQ(read(), "unkept");
        EXPECT_EQ(kept(), n);
    }

    // A manager on a new bus: the connection follows the bus's address. One
    // slow to answer holds up neither a paste nor a copy: each is done while
    // the manager still has the request.
    manager.emplace(desktop.state_dir());
    const auto answer = home.home() / "answer";
    desktop.fixture("systemd.until", answer.string());
    const std::function<void()> slow[] = {
        [&] { block_on(paste("pasted while waiting", "CTRL,V", false, false, cancel)); },
        [&] { block_on(copy("copied while waiting")); },
    };
    for (const auto& act : slow) {
        std::filesystem::remove(answer);
        act();
        EXPECT_EQ(kept(), n);
        test::write_file(answer, "");
        ++n;
        ASSERT_TRUE(test::eventually([&] { return kept() == n; }));
    }
    EXPECT_EQ(not_kept().size(), 2u);

    // One that does not answer within 2 s: not kept, and the next hand-over
    // goes through.
    std::filesystem::remove(answer);
    block_on(copy("copied while it hangs"));
    ASSERT_TRUE(test::eventually([&] { return not_kept().size() == 3; }));
    EXPECT_EQ(not_kept().back()["fields"]["error"], "service manager timed out");
    test::write_file(answer, "");
    block_on(copy("copied after"));
    ASSERT_TRUE(test::eventually([&] { return kept() == n + 1; }));
}

TEST_F(Paste, APrivatePasteWhoseCopyFailedSchedulesNoRestore) {
    desktop.fixture("wl-copy.mode", "no-sensitive");
    EXPECT_EQ(error_of(paste("text", "CTRL,V", false, true, cancel)),
              "Private dictation copy failed; wl-copy must support --sensitive");
    std::this_thread::sleep_for(600ms);  // past the restore's pause
    EXPECT_EQ(restores(), 0);
    EXPECT_TRUE(desktop.calls_of("wl-paste").empty());
}

}  // namespace
}  // namespace kivo::desktop
