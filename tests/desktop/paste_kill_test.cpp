// A paste killed at each of its steps, against the clipboard stand-ins: the
// clipboard is then as it was, or holds the whole text, never a part of it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "killed_paste.hpp"
#include "stand-ins/stand_ins.hpp"
#include "support/support.hpp"

namespace kivo::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Lines of `line` numbered up to `bytes`: a text whose every part differs
// from the whole.
std::string numbered(const std::string& line, std::size_t bytes) {
    std::string out;
    for (std::size_t i = 0; out.size() < bytes; ++i) out += line + " " + std::to_string(i) + "\n";
    return out;
}

class PasteKilled : public ::testing::Test {
protected:
    PasteKilled() {
        desktop.clients({R"({"address": "0x1a", "class": "foot", "title": "~", "pid": 7})"});
        desktop.active("0x1a");
        desktop.submap("kivo_recording");
        // What the user had, in the clipboard and first in its history: a
        // private paste puts it back.
        test::write_file(fs::path(std::getenv("XDG_STATE_HOME")) / "omarchy/clipboard-history.json",
                         R"([{"type": "text", "text": ")" + before_json() + "\"}]");
        desktop.set_clipboard(before, {"text/plain;charset=utf-8", "text/plain", "TEXT", "STRING", "UTF8_STRING"});
        test::write_file(text_file, text);
    }

    std::string before_json() const {
        std::string out;
        for (char c : before) out += c == '\n' ? std::string("\\n") : std::string(1, c);
        return out;
    }
    bool called(const Args& call) const {
        for (auto& r : desktop.records()) {
            r.args.insert(r.args.begin(), r.program);
            if (r.args == call) return true;
        }
        return false;
    }
    // How many wl-copy runs have read at least `bytes` of their input.
    int inputs_of_at_least(std::uintmax_t bytes) const {
        int n = 0;
        for (const auto& entry : fs::directory_iterator(desktop.dir()))
            n += entry.path().filename().string().starts_with("input.wl-copy.") && entry.file_size() >= bytes;
        return n;
    }

    test::TempHome home;
    test::StandIns desktop{{"hyprctl", "wl-copy", "wl-paste"}};
    const std::string before = numbered("the user's own clipboard", 200 << 10);
    const std::string text = numbered("dictated word", 1 << 20);
    const fs::path text_file = home.home() / "text";
};

TEST_F(PasteKilled, AtEachStepTheClipboardIsAsItWasOrHoldsTheWholeText) {
    const std::string suppress = R"(hl.dsp.submap("kivo_suppress"))";
    const std::string shortcut = R"(hl.dsp.send_shortcut({ window = "address:0x1a", mods = "CTRL", key = "V" }))";
    const fs::path go = home.home() / "go";
    struct Step {
        const char* name;
        // Made to wait at the step for `go`; `late`: only once the paste
        // shortcut has been sent (a step of the restore; the hyprctl
        // stand-in reads the clipboard with wl-paste to paste it, and the
        // paste's own wl-copy comes before).
        const char* hold;
        bool late;
        std::function<bool()> reached;
        const std::string* clipboard;  // what the clipboard then holds
    };
    const Step steps[] = {
        {"reading the focused window", "hyprctl.activewindow.until", false,
         [&] { return called({"hyprctl", "activewindow", "-j"}); }, &before},
        {"reading the submap", "hyprctl.submap.until", false, [&] { return called({"hyprctl", "submap"}); }, &before},
        {"switching to the suppress submap", "hyprctl.dispatch.submap.until", false,
         [&] { return called({"hyprctl", "dispatch", suppress}); }, &before},
        {"wl-copy reading its input", "wl-copy.input-until", false, [&] { return inputs_of_at_least(64 << 10) == 1; },
         &text},
        {"wl-copy taking the clipboard", "wl-copy.until", false,
         [&] { return desktop.calls_of("wl-copy").size() == 1; }, &text},
        {"sending the paste shortcut", "hyprctl.dispatch.send_shortcut.until", false,
         [&] { return called({"hyprctl", "dispatch", shortcut}); }, &text},
        {"the restore reading the clipboard", "wl-paste.until", true,
         [&] { return !desktop.calls_of("wl-paste").empty(); }, &text},
        {"the restore's wl-copy reading its input", "wl-copy.input-until", true,
         [&] { return inputs_of_at_least(64 << 10) == 2; }, &before},
        {"the restore's wl-copy taking the clipboard", "wl-copy.until", true,
         [&] { return desktop.calls_of("wl-copy").size() == 2; }, &before},
        {"never: the paste and its restore end", nullptr, false, nullptr, &before},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        desktop.set_clipboard(before, {"text/plain;charset=utf-8", "text/plain"});
        desktop.submap("kivo_recording");
        fs::remove(desktop.log_path());
        for (const auto& entry : fs::directory_iterator(desktop.dir()))
            if (entry.path().filename().string().starts_with("input.")) fs::remove(entry.path());
        fs::remove(go);
        if (step.hold && !step.late) desktop.fixture(step.hold, go.string());
        // Put in place by the shortcut's dispatch itself, before it answers:
        // the restore's pause runs from there, and a test that watched for it
        // (or a script started beside the dispatch) could be too late on a
        // loaded machine.
        const std::string at_shortcut = "hyprctl.dispatch.send_shortcut.apply";
        if (step.hold && step.late) desktop.fixture(at_shortcut + "/" + step.hold, go.string());

        testing::Subreaper subreaper;
        bool got_there = false;
        const std::string said = testing::run_paste(home.home(), text_file, true, step.reached, got_there);
        EXPECT_TRUE(got_there) << said;
        // What the paste had started finishes now, as it would have without us.
        test::write_file(go, "");
        EXPECT_TRUE(subreaper.settle([](pid_t) { return false; }, 30s));
        if (step.hold) desktop.remove_fixture(step.hold);
        desktop.remove_fixture(at_shortcut);
        EXPECT_TRUE(desktop.clipboard() == *step.clipboard)
            << "clipboard of " << desktop.clipboard().size() << " bytes, the text " << text.size() << ", before "
            << before.size() << "; the paste said " << said;
    }
}

}  // namespace
}  // namespace kivo::desktop
