// Whole gestures through the keyboard, as a user makes them on Hyprland: the
// core bindings file and wrapper as the install writes them, loaded by the
// user's hyprland.lua into the strict Hyprland stand-in; key edges through its
// binds under the key rules of Hyprland 0.56.2 and of main (each row runs
// under both); the bound kivo commands reaching a desktop daemon with the
// recorder, Soniox and clipboard stand-ins behind it. Each row names the
// commands the binds ran (which the daemon received), the submap afterwards,
// what the focused window received and how often Return was pressed.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "daemon/engine/activation.hpp"
#include "desktop_daemon.hpp"
#include "stand-ins/hyprland_keys.hpp"
#include "support/support.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

const char* const kInclude =
    R"(dofile((os.getenv("XDG_CONFIG_HOME") or (os.getenv("HOME") .. "/.config")) .. "/hypr/kivo-bindings-core.lua"))";
const char* const kDefaultDictation = "CTRL + ALT + SHIFT + SUPER + E";
const char* const kDefaultVoice = "CTRL + ALT + SHIFT + SUPER + R";

struct Gesture {
    const char* id;
    // The chords, and the wrapper's lines before its include line (none: the
    // wrapper as installed, with the default chords).
    std::string dictation = kDefaultDictation;
    std::string voice = kDefaultVoice;
    std::vector<std::string> wrapper;
    // How the row makes its presses, in order, as Kivo must receive them:
    // "tap" (let go within 1 s), "double" (within 400 ms of the release
    // before it), "early" (its release received first, just before); a hold
    // or a press whose timing does not matter is "hold" (or not named after
    // the last one that is).
    std::vector<std::string> presses;
    // What the user does, one step after the other: "+dictation" or "+voice"
    // (that chord's keys down, modifiers first), "-dictation" or "-voice"
    // (up, its key first), "hold" (1.2 s), "pause" (0.7 s: past the tap
    // windows), "until <phase>", "until submap <name>" (within 5 s), "phase
    // <phase>" and "submap <name>" (as they are now), "kivo toggle" (run from
    // a bind of the user's own), "switched <name>" (Kivo asked Hyprland for
    // that submap), "let go" (see hold_error_controls), "kill" (the daemon is
    // killed), or key edges.
    std::vector<std::string> steps;
    // The commands the binds ran, in order: a kivo subcommand, with "!" when
    // it failed; "$ <command>" for another program. Under main's rules when
    // they differ there.
    std::vector<std::string> commands;
    std::optional<std::vector<std::string>> commands_on_main;
    // Kivo's returns to the default submap take effect only at the step "let
    // go" (then at once).
    bool hold_error_controls = false;
    // Ordinary typing: every key edge reaches the focused window.
    bool typing = false;
    // The chord's key comes up in the first step, before Kivo can have
    // switched its submap: its release is among that step's commands.
    bool released_at_once = false;
    std::string pasted;              // what the focused window received
    int returns = 0;                 // Return presses Kivo sent it
    std::string phase = "idle";      // "" when no daemon runs any more
    std::string submap = "default";  // afterwards
    enum Speech { Dictation, Instruction, Refused } speech = Dictation;
    std::string kb_options;  // in force before the bindings' own
    // Stand-in fixtures (name, content) for the row's desktop.
    std::vector<std::pair<std::string, std::string>> fixtures;
};

void PrintTo(const std::tuple<Gesture, test::HyprlandRules>& p, std::ostream* out) {
    *out << std::get<0>(p).id << " under " << test::rules_name(std::get<1>(p));
}

// Milliseconds since midnight of a log line's "timestamp" (UTC, ISO 8601).
double clock_ms(const Json& event) {
    auto at = event.value("timestamp", "");
    return (std::stoi(at.substr(11, 2)) * 3600 + std::stoi(at.substr(14, 2)) * 60 + std::stod(at.substr(17, 12))) *
           1000;
}

// Kivo judges a gesture by when it receives each command; the binds' commands
// are whole processes, and a loaded machine can stretch a tap into a hold or
// a double tap into two taps. Whether the commands the daemon took
// (`received`, control_received events) kept the timing `presses` names;
// what was missed when they did not.
std::optional<std::string> missed_timing(const std::vector<std::string>& presses, const std::vector<Json>& received) {
    auto is_press = [](const Json& e) { return e["action"] == "press" || e["action"] == "execute-press"; };
    auto is_release = [](const Json& e) { return e["action"] == "release" || e["action"] == "super-release"; };
    std::size_t n = 0;
    for (std::size_t i = 0; i < received.size() && n < presses.size(); ++i) {
        if (!is_press(received[i])) continue;
        const auto& kind = presses[n++];
        if (kind == "double") {
            for (std::size_t j = i; j-- > 0;) {
                if (!is_release(received[j])) continue;
                auto span = clock_ms(received[i]) - clock_ms(received[j]);
                if (span > 400) return "press " + std::to_string(n) + " came " + std::to_string(int(span)) +
                                       " ms after the tap; a double tap is within 400 ms";
                break;
            }
        }
        if (kind == "early") {
            for (std::size_t j = i; j-- > 0;) {
                if (!is_release(received[j])) continue;
                auto span = clock_ms(received[i]) - clock_ms(received[j]);
                if (span > double(daemon::engine::kOvertake.count()))
                    return "press " + std::to_string(n) + " came " + std::to_string(int(span)) +
                           " ms after its release; one that overtook its press is within " +
                           std::to_string(daemon::engine::kOvertake.count()) + " ms";
                break;
            }
        }
        if (kind == "tap") {
            for (std::size_t j = i + 1; j < received.size(); ++j) {
                if (!is_release(received[j])) continue;
                auto span = clock_ms(received[j]) - clock_ms(received[i]);
                // The log's times trail Kivo's own receipt stamps by up to
                // a few tens of milliseconds on a loaded machine: a tap logged
                // this close to a second may have been a hold to Kivo.
                if (span >= 900) return "press " + std::to_string(n) + " was let go after " +
                                        std::to_string(int(span)) + " ms; a tap is shorter than 1000 ms";
                break;
            }
        }
    }
    return std::nullopt;
}

const std::vector<std::string> kCapsWrapper = {
    "-- Kivo shortcuts. Tap to toggle; hold to talk. Preserved across updates.",
    R"(KIVO_DICTATION_CHORD = "MOD3 + E")", R"(KIVO_EXECUTION_CHORD = "MOD3 + R")", "KIVO_CAPS_HYPER = true",
    R"(KIVO_BEFORE_CAPS_DICTATION = "CTRL + ALT + SHIFT + SUPER + E")",
    R"(KIVO_BEFORE_CAPS_EXECUTION = "CTRL + ALT + SHIFT + SUPER + R")"};

const std::vector<std::string> kCustomWrapper = {
    "-- Kivo shortcuts. Tap to toggle; hold to talk. Preserved across updates.",
    R"(KIVO_DICTATION_CHORD = "CTRL + ALT + D")", R"(KIVO_EXECUTION_CHORD = "SHIFT + SUPER + SPACE")"};

const Gesture kGestures[] = {
    // Super comes up while the transcript is still on its way: Kivo's submap
    // is current, super-release reaches Kivo, and the stop was the release's.
    {.id = "HoldPastes",
     .steps = {"+dictation", "hold", "-dictation"},
     .commands = {"press", "release", "super-release"},
     .pasted = "Hello world."},
    {.id = "TapThenTapAgain",
     .presses = {"tap", "tap"},
     .steps = {"+dictation", "-dictation", "pause", "+dictation", "-dictation"},
     .commands = {"press", "release", "super-release", "press", "release", "super-release"},
     .pasted = "Hello world."},
    // The second press comes within the tap window: the dictation before is
    // pasted again, at once, and the submap is the default one before the
    // chord comes up.
    {.id = "DoubleTapPastesAgain",
     .presses = {"hold", "tap", "double"},
     .steps = {"+dictation", "hold", "-dictation", "until idle", "+dictation", "-dictation", "+dictation",
               "-dictation"},
     .commands = {"press", "release", "super-release", "press", "release", "super-release", "press", "release"},
     .pasted = "Hello world.Hello world."},
    {.id = "TapThenSuperReleaseSubmits",
     .presses = {"tap"},
     .steps = {"+dictation", "-dictation", "pause", "+Super_L -Super_L"},
     .commands = {"press", "release", "super-release", "super-release"},
     .pasted = "Hello world.\n",
     .returns = 1},
    // Super goes down first, in the default submap, and comes up in Kivo's:
    // its release is matched where it went down.
    {.id = "SuperFirstTapThenSuperAfterTheWindowSubmits",
     .presses = {"tap"},
     .steps = {"+Super_L +Control_L +Alt_L +Shift_L +e", "-e -Shift_L -Alt_L -Control_L", "pause", "-Super_L"},
     .commands = {"press", "release", "super-release"},
     .pasted = "Hello world.\n",
     .returns = 1},
    // Within the tap window Super's release changes nothing: the recording
    // goes on, hands-free, until Super's next release.
    {.id = "SuperFirstTapThenSuperWithinTheWindowRecordsOn",
     .presses = {"tap"},
     .steps = {"+Super_L +Control_L +Alt_L +Shift_L +e", "-e -Shift_L -Alt_L -Control_L -Super_L", "pause",
               "phase recording", "submap kivo_recording", "+Super_L -Super_L"},
     .commands = {"press", "release", "super-release", "super-release"},
     .pasted = "Hello world.\n",
     .returns = 1},
    // With Kivo idle, Super's release starts no process, and the user's own
    // bind on Super fires.
    {.id = "SuperWithKivoIdleRunsNothing",
     .steps = {"+Super_L -Super_L", "+Super_R -Super_R", "+Super_L +Return -Return -Super_L"},
     .commands = {"$ echo terminal"}},
    // 0.56.2: Super's release stands in for the chord's and stops the hold;
    // the key's release, matched with the modifiers still held, finds nothing
    // left to stop. main matches the key's release with the modifiers of its
    // press, and takes Super's release for part of a chord while the key is
    // down.
    {.id = "SuperLetGoBeforeTheKey",
     .steps = {"+dictation", "hold", "-Super_L -e -Shift_L -Alt_L -Control_L"},
     .commands = {"press", "super-release", "release"},
     .commands_on_main = std::vector<std::string>{"press", "release"},
     .pasted = "Hello world."},
    {.id = "HoldCtrlLetGoFirst",
     .steps = {"+dictation", "hold", "-Control_L -e -Shift_L -Alt_L -Super_L"},
     .commands = {"press", "release", "super-release"},
     .pasted = "Hello world."},
    {.id = "HoldEveryModifierLetGoFirst",
     .steps = {"+dictation", "hold", "-Control_L -Alt_L -Shift_L -Super_L -e"},
     .commands = {"press", "super-release", "release"},
     .commands_on_main = std::vector<std::string>{"press", "release"},
     .pasted = "Hello world."},
    // The chord's key comes up, then Super before the other modifiers, after
    // the tap window.
    {.id = "TapThenSuperLetGoFirstAfterTheWindowSubmits",
     .presses = {"tap"},
     .steps = {"+dictation", "-e", "pause", "-Super_L -Shift_L -Alt_L -Control_L"},
     .commands = {"press", "release", "super-release"},
     .pasted = "Hello world.\n",
     .returns = 1},
    // Hyprland starts the press's and the release's commands without waiting
    // for either, and the release reaches Kivo first: still a tap.
    {.id = "ReleaseOvertakesThePressOfATap",
     .presses = {"early"},
     .steps = {"+Control_L +Alt_L +Shift_L +Super_L +e -e", "-Shift_L -Alt_L -Control_L", "pause", "-Super_L"},
     .commands = {"press", "release", "super-release"},
     .pasted = "Hello world.\n",
     .returns = 1,
     .fixtures = {{"hyprland.exec.late", "' press\n"}}},
    // A quick tap whose keys all come up before Kivo has switched its submap
    // (it looks at the desktop first): each of the run's commands starts once
    // the one before has ended, so every edge meets the default submap.
    // Super let go a moment before the key stands in for the chord's
    // release; main matches Super's release only once the key is up. The
    // tap goes on hands-free until Super's release after the tap window.
    {.id = "TapLetGoBeforeKivoSwitchesSuperFirst",
     .presses = {"tap"},
     .steps = {"+Control_L +Alt_L +Shift_L +Super_L +e -Super_L -e", "-Shift_L -Alt_L -Control_L", "pause",
               "+Super_L -Super_L"},
     .commands = {"press", "super-release", "release", "super-release"},
     .commands_on_main = std::vector<std::string>{"press", "release", "super-release"},
     .released_at_once = true,
     .pasted = "Hello world.\n",
     .returns = 1,
     .fixtures = {{"hyprland.exec.serial", "1\n"}}},
    // Ctrl let go a moment before the key: the key comes up with fewer
    // modifiers than the chord, and its release still reaches Kivo.
    {.id = "TapLetGoBeforeKivoSwitchesCtrlFirst",
     .presses = {"tap"},
     .steps = {"+Control_L +Alt_L +Shift_L +Super_L +e -Control_L -e", "-Shift_L -Alt_L", "pause", "-Super_L"},
     .commands = {"press", "release", "super-release"},
     .released_at_once = true,
     .pasted = "Hello world.\n",
     .returns = 1,
     .fixtures = {{"hyprland.exec.serial", "1\n"}}},
    // A shorter chord's key typed with a modifier more, that modifier let go
    // first: the key comes up with the chord's modifiers, which 0.56.2 takes
    // for the chord's press. Typing, all the same: nothing reaches Kivo.
    {.id = "ShorterChordTypedWithAModifierMore",
     .dictation = "SUPER + D",
     .voice = "CTRL + SUPER + X",
     .wrapper = {R"(KIVO_DICTATION_CHORD = "SUPER + D")", R"(KIVO_EXECUTION_CHORD = "CTRL + SUPER + X")"},
     .steps = {"+Super_L +Shift_L +d -Shift_L -d -Super_L", "+Control_L +Super_L +d -Control_L -d -Super_L",
               "+Control_L +Alt_L +Super_L +x -Alt_L -x -Super_L -Control_L"},
     .commands = {},
     .typing = true},
    {.id = "CapsLockChordTypedWithShift",
     .dictation = "MOD3 + E",
     .voice = "MOD3 + R",
     .wrapper = kCapsWrapper,
     .steps = {"+Caps_Lock +Shift_L +e -Shift_L -e -Caps_Lock"},
     .commands = {},
     .typing = true,
     .kb_options = "compose:caps"},
    // With Kivo idle, the chord's key alone or with Shift, and the other
    // chord's, are typing: they reach the window and start nothing.
    {.id = "TypingIsUntouched",
     .steps = {"+e -e", "+Shift_L +e -e -Shift_L", "+r -r", "+Shift_L +Super_L -Super_L -Shift_L"},
     .commands = {},
     .typing = true},
    // The chord's key comes up first and stops the hold; Super comes up while
    // the paste holds kivo_suppress (the window takes a second over each of
    // Kivo's synthetic keys): its release reaches Kivo and changes nothing.
    {.id = "HoldModifiersUpWhileThePasteHoldsTheSubmap",
     .steps = {"+dictation", "hold", "-e", "until submap kivo_suppress", "-Super_L -Shift_L -Alt_L -Control_L"},
     .commands = {"press", "release", "super-release"},
     .pasted = "Hello world.",
     .fixtures = {{"hyprctl.dispatch.send_shortcut.hold", "1\n"}}},
    // A recording that a bind of the user's own started: Super pressed in
    // Kivo's submap, let go after the tap window armed at capture start.
    {.id = "ToggleThenSuperReleaseSubmits",
     .steps = {"kivo toggle", "until recording", "submap kivo_recording", "pause", "+Super_L -Super_L"},
     .commands = {"toggle", "super-release"},
     .pasted = "Hello world.\n",
     .returns = 1},
    {.id = "VoiceActionChord",
     .steps = {"+voice", "hold", "-voice"},
     .commands = {"execute-press", "release", "super-release"},
     .phase = "execution_done",
     .speech = Gesture::Instruction},
    {.id = "VoiceActionHoldModifiersFirst",
     .steps = {"+voice", "hold", "-Control_L -Alt_L -Shift_L -Super_L -r"},
     .commands = {"execute-press", "super-release", "release"},
     .commands_on_main = std::vector<std::string>{"execute-press", "release"},
     .phase = "execution_done",
     .speech = Gesture::Instruction},
    {.id = "VoiceActionTapThenSuperRelease",
     .presses = {"tap"},
     .steps = {"+Control_L +Alt_L +Shift_L +Super_L +r", "-r -Shift_L -Alt_L -Control_L", "pause", "-Super_L"},
     .commands = {"execute-press", "release", "super-release"},
     .phase = "execution_done",
     .speech = Gesture::Instruction},
    // F12 while the error holds kivo_error, which Kivo leaves by itself 3 s
    // after the error shows. A loaded machine may take longer than that
    // between seeing the error and sending the keys: Kivo's way back takes
    // effect only once the row lets it ("let go").
    {.id = "ErrorThenF12",
     .steps = {"+dictation", "until error", "submap kivo_error", "+F12 -F12", "let go", "-dictation"},
     .commands = {"press", "recover", "release"},
     .hold_error_controls = true,
     .speech = Gesture::Refused},
    // A failed dictation holds the keyboard in kivo_error for a moment only:
    // with no key pressed Kivo leaves it, the user's own bind fires again, and
    // the error still shows. (Kivo's switch into kivo_error is read from what
    // it asked Hyprland, which does not hang on how soon the row looks.)
    {.id = "ErrorGivesTheKeyboardBack",
     .steps = {"+dictation", "until error", "switched kivo_error", "-dictation", "until submap default",
               "+Super_L +Return -Return -Super_L"},
     .commands = {"press", "release", "$ echo terminal"},
     .phase = "error",
     .speech = Gesture::Refused},
    // Nothing resets the submap for Kivo: the user's own binds stay dead in it
    // until F12, which Hyprland carries out itself.
    {.id = "DaemonKilledThenF12",
     .steps = {"+dictation", "kill", "-dictation", "+Super_L +Return -Return -Super_L", "+F12 -F12",
               "+Super_L +Return -Return -Super_L"},
     .commands = {"press", "release!", "super-release!", "super-release!", "recover!", "$ echo terminal"},
     .phase = ""},
    {.id = "CustomChords",
     .dictation = "CTRL + ALT + D",
     .voice = "SHIFT + SUPER + SPACE",
     .wrapper = kCustomWrapper,
     .presses = {"tap"},
     .steps = {"+dictation", "-dictation", "pause", "+Super_L -Super_L"},
     .commands = {"press", "release", "super-release"},
     .pasted = "Hello world.\n",
     .returns = 1},
    {.id = "SuperlessChordHoldCtrlLetGoFirst",
     .dictation = "CTRL + ALT + D",
     .voice = "SHIFT + SUPER + SPACE",
     .wrapper = kCustomWrapper,
     .steps = {"+dictation", "hold", "-Control_L -d -Alt_L"},
     .commands = {"press", "release"},
     .pasted = "Hello world."},
    // A custom chord with Super, for voice actions: held, modifiers let go
    // first; tapped, Super let go after the tap window.
    {.id = "CustomSuperChordHoldModifiersFirst",
     .dictation = "CTRL + ALT + D",
     .voice = "SHIFT + SUPER + SPACE",
     .wrapper = kCustomWrapper,
     .steps = {"+voice", "hold", "-Shift_L -Super_L -space"},
     .commands = {"execute-press", "super-release", "release"},
     .commands_on_main = std::vector<std::string>{"execute-press", "release"},
     .phase = "execution_done",
     .speech = Gesture::Instruction},
    {.id = "CustomSuperChordTapThenSuperAfterTheWindow",
     .dictation = "CTRL + ALT + D",
     .voice = "SHIFT + SUPER + SPACE",
     .wrapper = kCustomWrapper,
     .presses = {"tap"},
     .steps = {"+voice", "-space -Shift_L", "pause", "-Super_L"},
     .commands = {"execute-press", "release", "super-release"},
     .phase = "execution_done",
     .speech = Gesture::Instruction},
    {.id = "SuperlessChordTypingIsUntouched",
     .dictation = "CTRL + ALT + D",
     .voice = "SHIFT + SUPER + SPACE",
     .wrapper = kCustomWrapper,
     .steps = {"+d -d", "+Shift_L +d -d -Shift_L", "+Alt_L +d -d -Alt_L", "+space -space"},
     .commands = {},
     .typing = true},
    // Omarchy's Caps Lock is its compose key until Kivo's bindings make it Hyper.
    {.id = "CapsLockMode",
     .dictation = "MOD3 + E",
     .voice = "MOD3 + R",
     .wrapper = kCapsWrapper,
     .steps = {"+dictation", "hold", "-dictation"},
     .commands = {"press", "release"},
     .pasted = "Hello world.",
     .kb_options = "compose:caps"},
    {.id = "CapsLockModeCapsLetGoFirst",
     .dictation = "MOD3 + E",
     .voice = "MOD3 + R",
     .wrapper = kCapsWrapper,
     .steps = {"+dictation", "hold", "-Caps_Lock -e"},
     .commands = {"press", "release"},
     .pasted = "Hello world.",
     .kb_options = "compose:caps"},
    {.id = "CapsLockModeTapThenSuperReleaseSubmits",
     .dictation = "MOD3 + E",
     .voice = "MOD3 + R",
     .wrapper = kCapsWrapper,
     .presses = {"tap"},
     .steps = {"+dictation", "-dictation", "pause", "+Super_L -Super_L"},
     .commands = {"press", "release", "super-release"},
     .pasted = "Hello world.\n",
     .returns = 1,
     .kb_options = "compose:caps"},
};

class Gestures : public test::DesktopDaemon,
                 public ::testing::WithParamInterface<std::tuple<Gesture, test::HyprlandRules>> {
protected:
    Gestures() : DesktopDaemon({"hyprctl", "wl-copy", "wl-paste", "pw-record", "gio", "omarchy"}) {}

    void SetUp() override {
        const auto& row = std::get<0>(GetParam());
        desktop.clients({test::client("0x1a", "foot")});
        desktop.active("0x1a");
        // The user files as the install writes them, the installed program
        // being the one under test.
        auto installed = test::run({"cmake", "-DKIVO_PROGRAM=" + test::kivo_exe(),
                                    "-DKIVO_DIST=" + (test::source_dir() / "dist").string(),
                                    "-DKIVO_UNIT_DIR=" + (home.home() / "units").string(),
                                    "-DKIVO_HYPR_DIR=" + hypr().string(), "-P",
                                    (test::source_dir() / "cmake" / "kivo_user_files.cmake").string()});
        ASSERT_EQ(installed.status, 0) << installed.err;
        if (!row.wrapper.empty()) {
            std::string text;
            for (const auto& line : row.wrapper) text += line + "\n";
            test::write_file(hypr() / "kivo-bindings.lua", text + kInclude + "\n");
        }
        // The user's configuration: a bind of their own, then the line the
        // README's first use adds.
        test::write_file(hypr() / "hyprland.lua",
                         "hl.bind(\"SUPER + Return\", hl.dsp.exec_cmd(\"echo terminal\"))\n"
                         R"(dofile((os.getenv("XDG_CONFIG_HOME") or (os.getenv("HOME") .. "/.config")) .. "/hypr/kivo-bindings.lua"))"
                         "\n");
        if (!row.kb_options.empty()) desktop.fixture("hyprland.kb_options", row.kb_options + "\n");
        for (const auto& [name, content] : row.fixtures) desktop.fixture(name, content);
        if (row.hold_error_controls)
            desktop.fixture("hyprctl.submap.reset.waits", (desktop.state_dir() / "let-go").string() + "\n");
        keyboard.emplace(desktop, hypr() / "hyprland.lua", std::get<1>(GetParam()));

        switch (row.speech) {
            case Gesture::Dictation: {
                // The transcript comes a second after the audio ends: the
                // chord's keys come up in the submap the recording holds.
                auto script = test::final_tokens("Hello world.");
                script["finalise_delay_ms"] = 1000;
                soniox.script(script);
                break;
            }
            case Gesture::Refused:
                soniox.script(Json{{"upgrade", {{"status", 401}, {"body", "no"}}}});
                break;
            case Gesture::Instruction:
                instruct();
                break;
        }
        start();
    }

    // A spoken "open Zentmail." launches Zentmail (through gio).
    void instruct() {
        test::write_file(home.home() / "data" / "applications" / "zentmail.desktop",
                         "[Desktop Entry]\nType=Application\nName=Zentmail\nStartupWMClass=Zentmail\n");
        keys += "CEREBRAS_API_KEY=test-cerebras-key\n";
        chat.emplace();
        soniox.script(test::final_tokens("open Zentmail."));
        Json call = {{"id", "call_1"},
                     {"type", "function"},
                     {"function", {{"name", "launch_app"}, {"arguments", R"({"app_id":"zentmail.desktop"})"}}}};
        Json plan = {{"choices", Json::array({Json{{"finish_reason", "tool_calls"},
                                                   {"index", 0},
                                                   {"message", {{"content", "Opening Zentmail."},
                                                                {"role", "assistant"},
                                                                {"tool_calls", Json::array({call})}}}}})}};
        chat->script({{"POST /v1/chat/completions",
                       Json::array({{{"json", test::ChatStandIn::completion("open Zentmail.")}}, {{"json", plan}}})}});
    }
    fs::path hypr() const { return home.config_dir().parent_path() / "hypr"; }

    // Carries out one step; the commands its binds ran go to `ran`.
    void step(const std::string& s) {
        const auto& row = std::get<0>(GetParam());
        if (s == "hold" || s == "pause") {
            std::this_thread::sleep_for(s == "hold" ? std::chrono::milliseconds(test::kHold) : 700ms);
            return;
        }
        if (s.starts_with("until submap ")) {
            // Within Kivo's 3 s hold of an error's submap, with room to spare.
            auto name = s.substr(13);
            ASSERT_TRUE(eventually([&] { return desktop.current_submap() == name; }, 5s))
                << desktop.current_submap() << (daemon ? log() : "");
            return;
        }
        if (s.starts_with("until ")) {
            auto phase = s.substr(6);
            ASSERT_TRUE(eventually([&] { return status()["phase"] == phase; }, 30s)) << status().dump() << log();
            return;
        }
        if (s.starts_with("phase ")) {
            ASSERT_EQ(status()["phase"], s.substr(6)) << log();
            return;
        }
        if (s.starts_with("submap ")) {
            ASSERT_EQ(desktop.current_submap(), s.substr(7));
            return;
        }
        if (s.starts_with("kivo ")) {
            auto command = s.substr(5);
            auto r = test::run_kivo({command});
            ran.push_back(command + (r.status == 0 ? "" : "!"));
            return;
        }
        if (s == "let go") {
            desktop.fixture("let-go", "");
            return;
        }
        if (s.starts_with("switched ")) {
            const std::string expression = "hl.dsp.submap(\"" + s.substr(9) + "\")";
            auto calls = desktop.calls_of("hyprctl");
            ASSERT_TRUE(std::any_of(calls.begin(), calls.end(),
                                    [&](const auto& c) { return c.size() == 2 && c[0] == "dispatch" && c[1] == expression; }))
                << expression;
            return;
        }
        if (s == "kill") {
            daemon->signal(SIGKILL);
            EXPECT_EQ(daemon->wait(), 128 + SIGKILL);
            daemon.reset();
            return;
        }
        std::string edges = s;
        if (s == "+dictation") edges = test::HyprlandKeys::down(row.dictation);
        if (s == "-dictation") edges = test::HyprlandKeys::up(row.dictation);
        if (s == "+voice") edges = test::HyprlandKeys::down(row.voice);
        if (s == "-voice") edges = test::HyprlandKeys::up(row.voice);
        const std::string program = "'" + test::kivo_exe() + "' ";
        for (const auto& e : keyboard->send(edges)) {
            if (e.what == "window") windowed.push_back(e.edge);
            if (e.what != "exec") continue;
            std::string command = e.arg.starts_with(program) ? e.arg.substr(program.size()) : "$ " + e.arg;
            ran.push_back(command + (e.result == "0" ? "" : "!"));
        }
    }

    std::optional<test::HyprlandKeys> keyboard;
    std::vector<std::string> ran;
    std::vector<std::string> windowed;  // the key edges the focused window got
};

TEST_P(Gestures, ReachKivoInEverySubmap) {
    const auto& row = std::get<0>(GetParam());
    for (const auto& s : row.steps) {
        SCOPED_TRACE(s);
        step(s);
        if (HasFatalFailure()) return;
        // Known before Kivo could judge any timing: a release lost here is
        // never taken for a slow machine below.
        if (row.released_at_once && &s == &row.steps.front()) {
            ASSERT_TRUE(std::any_of(ran.begin(), ran.end(), [](const auto& c) { return c.starts_with("release"); }))
                << testing::PrintToString(ran);
        }
    }
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer a press's command is held up far beyond what a
    // release can overtake; these rows are judged in the other builds.
    if (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()).find("ReleaseOvertakes") != std::string::npos)
        GTEST_SKIP() << "a release overtaking its press is not judged under ThreadSanitizer";
#endif
    if (daemon) {
        if (auto missed = missed_timing(row.presses, events("control_received")))
            GTEST_SKIP() << "the machine was too slow to make this gesture: " << *missed;
    }
    bool main = std::get<1>(GetParam()) == test::HyprlandRules::Main;
    EXPECT_EQ(ran, main && row.commands_on_main ? *row.commands_on_main : row.commands);
    if (row.typing) {
        std::vector<std::string> typed;
        for (const auto& s : row.steps) {
            std::istringstream words(s);
            for (std::string edge; words >> edge;) typed.push_back(edge);
        }
        EXPECT_EQ(windowed, typed);
    }
    // Each kivo command that ran reached the daemon, and nothing else did.
    // The commands of one step start together and may arrive in either order.
    std::vector<std::string> sent, received;
    for (const auto& command : ran)
        if (!command.ends_with("!") && !command.starts_with("$ ")) sent.push_back(command);
    for (const auto& e : events("control_received")) received.push_back(e.value("action", ""));
    std::sort(sent.begin(), sent.end());
    std::sort(received.begin(), received.end());
    EXPECT_EQ(received, sent);
    // The gesture's end: the text pasted, Kivo back at rest, the submap left.
    auto settled = [&] {
        auto phase = row.phase.empty() ? std::string() : status().value("phase", "");
        return desktop.received("0x1a") == row.pasted && phase == row.phase &&
               desktop.current_submap() == row.submap;
    };
    EXPECT_TRUE(eventually(settled, 30s)) << (daemon ? log() : "");
    EXPECT_EQ(desktop.received("0x1a"), row.pasted);
    int returns = 0;
    for (const auto& line : test::StandIns::lines(desktop.state("hyprctl.shortcuts")))
        if (line.ends_with("\tReturn")) ++returns;
    EXPECT_EQ(returns, row.returns);
    if (!row.phase.empty()) {
        auto shown = status();
        EXPECT_EQ(shown["phase"], row.phase) << shown.dump();
        // An error keeps telling the user what went wrong.
        if (row.phase == "error") {
            auto message = shown.value("message", Json());
            EXPECT_TRUE(message.is_string() && !message.get<std::string>().empty()) << shown.dump();
        }
    }
    EXPECT_EQ(desktop.current_submap(), row.submap);
    // Hyprland took every submap switch of Kivo's.
    if (daemon) {
        EXPECT_EQ(log().find("rejected synthetic input"), std::string::npos) << log();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Gestures,
                         ::testing::Combine(::testing::ValuesIn(kGestures),
                                            ::testing::Values(test::HyprlandRules::Release0562,
                                                              test::HyprlandRules::Main)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).id) +
                                    (std::get<1>(info.param) == test::HyprlandRules::Main ? "_OnMain" : "_On0562");
                         });

}  // namespace
}  // namespace kivo
