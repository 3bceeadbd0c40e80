// The stand-ins themselves: what other tests rely on them to do, and the
// refusals that keep them strict.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "stand-ins/stand_ins.hpp"
#include "stand-ins/user_manager.hpp"
#include "support/support.hpp"

namespace kivo::test {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The full command line the pw-record tests start from. 16000 samples a second of two bytes each
// make 32000 bytes a second, or 32 bytes a millisecond, which the byte counts below rest on. The
// "-" must stay last, as one test inserts options just before it.
const Args kRecord = {"pw-record", "--raw",    "--rate", "16000", "--channels", "1",
                      "--format",  "s16",      "--latency", "40ms", "-"};

// One client object on a single line. The parts are joined without JSON escaping, so an address or
// title must hold no quote or backslash. The spacing matters too, since activewindow's answer is
// compared with this text byte for byte.
std::string client(const std::string& address, const std::string& title) {
    return R"({"address": ")" + address + R"(", "class": "foot", "title": ")" + title + R"(", "pid": 42})";
}

// Each call is a separate run of hyprctl, so what one dispatch changes can reach the next only
// through the files in the state directory.
TEST(HyprctlStandIn, DispatchChangesSubmapFocusAndWindows) {
    StandIns desktop({"hyprctl"});
    desktop.clients({client("0x1a", "one"), client("0x2b", "two")});

    auto set = run({"hyprctl", "dispatch", R"(hl.dsp.submap("kivo_recording"))"});
    EXPECT_EQ(set.out, "ok\n");
    EXPECT_EQ(run({"hyprctl", "submap"}).out, "kivo_recording\n");
    // "reset" leaves the submap, and the query then answers with the name "default".
    run({"hyprctl", "dispatch", R"(hl.dsp.submap("reset"))"});
    EXPECT_EQ(run({"hyprctl", "submap"}).out, "default\n");

    // Listing clients gives none of them focus: the answer is an empty object until a dispatch
    // focuses a window.
    EXPECT_EQ(run({"hyprctl", "activewindow", "-j"}).out, "{}\n");
    EXPECT_EQ(run({"hyprctl", "dispatch", R"(hl.dsp.focus({ window = "address:0x2b" }))"}).out, "ok\n");
    EXPECT_EQ(run({"hyprctl", "activewindow", "-j"}).out, client("0x2b", "two") + "\n");

    // Closing the focused window has to change two things, the client list and the focus, and both
    // are checked below.
    EXPECT_EQ(run({"hyprctl", "dispatch", R"(hl.dsp.window.close({ window = "address:0x2b" }))"}).out, "ok\n");
    auto clients = parse_json(run({"hyprctl", "clients", "-j"}).out, DuplicateKeys::Refuse);
    // An assertion that stops the test, because the next line indexes the first element.
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_EQ(clients[0]["address"], "0x1a");
    EXPECT_EQ(run({"hyprctl", "activewindow", "-j"}).out, "{}\n") << "the closed window had focus";
    EXPECT_EQ(desktop.state("hyprctl.closed"), "0x2b\n");
}

// A refused dispatch still exits with status 0 and puts its error on standard output, so a caller
// has to compare the text with "ok". Only a malformed command line or an unknown request or option
// gives status 1.
TEST(HyprctlStandIn, RefusesWhatHyprlandWouldNotTake) {
    StandIns desktop({"hyprctl"});
    desktop.clients({client("0x1a", "one")});
    struct Case {
        Args args;
        std::string out;
        int status;
    };
    // The expressions are matched strictly: single quotes, missing spaces inside the braces and
    // the bare "submap name" form are all turned down. "default" is refused as a submap too, as
    // the way back is "reset".
    const Case cases[] = {
        {{"dispatch", R"(hl.dsp.focus({ window = "address:0x99" }))"}, "error: no such window\n", 0},
        {{"dispatch", R"(hl.dsp.submap('kivo_error'))"}, "error: invalid dispatch expression\n", 0},
        // Only the submaps of Kivo's core bindings are registered by default.
        {{"dispatch", R"(hl.dsp.submap("my_map"))"},
         "Cannot set submap my_map, submap doesn't exist (wasn't registered!)\n", 0},
        {{"dispatch", R"(hl.dsp.submap("default"))"},
         "Cannot set submap default, submap doesn't exist (wasn't registered!)\n", 0},
        {{"dispatch", R"(hl.dsp.focus({window="address:0x1a"}))"}, "error: invalid dispatch expression\n", 0},
        {{"dispatch", "submap kivo_error"}, "error: invalid dispatch expression\n", 0},
        {{"dispatch", R"(hl.dsp.submap("a"))", "extra"}, "dispatch takes exactly one expression\n", 1},
        {{"getoption", "general:gaps_in"}, "no such option\n", 1},
        {{"activeworkspace"}, "unknown request: activeworkspace\n", 1},
    };
    for (const auto& c : cases) {
        // The table leaves out the program's name, so it is put in front here; argv[1] is then the
        // request, which labels a failure.
        Args argv = c.args;
        argv.insert(argv.begin(), "hyprctl");
        auto r = run(argv);
        EXPECT_EQ(r.out, c.out) << argv[1];
        EXPECT_EQ(r.status, c.status) << argv[1];
    }
    // No refused dispatch may leave a trace. Both state files can simply be absent here:
    // current_submap() then answers "default" and state() an empty string.
    EXPECT_EQ(desktop.current_submap(), "default");
    EXPECT_EQ(desktop.state("hyprctl.active"), "");
}

// Follows a paste from end to end: wl-copy stores the text, a send_shortcut dispatch reads it back
// for the target window, and received() shows what that window got.
TEST(HyprctlStandIn, PasteShortcutsDeliverTheClipboardToTheTargetWindow) {
    StandIns desktop({"hyprctl", "wl-copy", "wl-paste"});
    desktop.clients({client("0x1a", "one"), client("0x2b", "two")});
    run({"wl-copy", "--type", "text/plain;charset=utf-8"}, {.stdin_data = "héllo"});
    auto shortcut = [](const std::string& mods, const std::string& key) {
        return run({"hyprctl", "dispatch",
                    R"(hl.dsp.send_shortcut({ window = "address:0x2b", mods = ")" + mods + R"(", key = ")" + key +
                        R"(" }))"})
            .out;
    };
    EXPECT_EQ(shortcut("SHIFT", "Insert"), "ok\n");
    EXPECT_EQ(shortcut("", "Return"), "ok\n");
    EXPECT_EQ(shortcut("CTRL", "V"), "ok\n");
    // Shift+Insert delivers "héllo", Return adds a newline and Ctrl+V delivers the clipboard
    // again, without using it up.
    EXPECT_EQ(desktop.received("0x2b"), "héllo\nhéllo");
    EXPECT_EQ(desktop.received("0x1a"), "");
    // One line for each shortcut: address, modifiers and key, separated by tabs. Return has no
    // modifiers, which leaves two tabs side by side.
    EXPECT_EQ(desktop.state("hyprctl.shortcuts"), "0x2b\tSHIFT\tInsert\n0x2b\t\tReturn\n0x2b\tCTRL\tV\n");
    // The window's own clipboard read is not one of the calls under test.
    EXPECT_TRUE(desktop.calls_of("wl-paste").empty());
}

// The spawn fixture is a shell script tied to one kind of dispatch, and the hold fixture makes
// that dispatch wait for the script's result.
TEST(HyprctlStandIn, ASpawnFixtureStartsItsScriptOnceAtThatDispatch) {
    StandIns desktop({"hyprctl", "wl-copy", "wl-paste"});
    desktop.clients({client("0x1a", "one")});
    run({"wl-copy", "--type", "text/plain;charset=utf-8"}, {.stdin_data = "hi"});
    // The script sees the desktop as the dispatch left it, and its own PATH
    // is the caller's.
    desktop.fixture("hyprctl.dispatch.send_shortcut.spawn",
                    "hyprctl submap >\"$KIVO_STANDIN_DIR/tmp\" && mv \"$KIVO_STANDIN_DIR/tmp\" "
                    "\"$KIVO_STANDIN_DIR/spawned\"\n");
    // A path as the hold: the dispatch ends once the script has written it.
    desktop.fixture("hyprctl.dispatch.send_shortcut.hold", (desktop.state_dir() / "spawned").string() + "\n");
    auto paste = [] {
        return run({"hyprctl", "dispatch", R"(hl.dsp.send_shortcut({ window = "address:0x1a", mods = "SHIFT", key = "Insert" }))"});
    };
    EXPECT_EQ(paste().out, "ok\n");
    // Can be read without polling, because the dispatch returned only after this file appeared.
    // The script writes to another name and renames it, so the file is complete as soon as it
    // exists.
    EXPECT_EQ(desktop.state("spawned"), "default\n");
    // The file from the first run is still there, so the hold is already met and this dispatch
    // does not wait for a new script.
    EXPECT_EQ(paste().out, "ok\n");
    // Both dispatches paste, "hi" and "hi", though only the first one starts the script.
    EXPECT_EQ(desktop.received("0x1a"), "hihi");
    // Two dispatches and the script's own submap query make three. A second start of the script
    // would log a fourth call.
    EXPECT_TRUE(eventually([&] { return desktop.calls_of("hyprctl").size() == 3u; }));
    EXPECT_EQ(desktop.state("spawned"), "default\n") << "once only";
}

// A fixture named after a dispatch kind replaces its reply and keeps it from acting, while the
// other kinds go on working.
TEST(HyprctlStandIn, PerDispatchFixturesRefuseWithoutChangingTheState) {
    StandIns desktop({"hyprctl"});
    // Starts away from the default submap, so that a reset which took effect would show.
    desktop.submap("kivo_recording");
    desktop.fixture("hyprctl.dispatch.submap.out", "Ok\n");
    EXPECT_EQ(run({"hyprctl", "dispatch", R"(hl.dsp.submap("reset"))"}).out, "Ok\n");
    EXPECT_EQ(desktop.current_submap(), "kivo_recording");
    desktop.clients({client("0x1a", "one")});
    // Focus has no fixture of its own, so it answers "ok" and changes the state as usual.
    EXPECT_EQ(run({"hyprctl", "dispatch", R"(hl.dsp.focus({ window = "address:0x1a" }))"}).out, "ok\n");
    EXPECT_EQ(desktop.state("hyprctl.active"), "0x1a\n");
}

TEST(HyprctlStandIn, InstancesAnswerFromTheirOwnDirectoryAndAreLogged) {
    // Must exist before instance() is called, which throws when XDG_RUNTIME_DIR is not set.
    TempHome home;
    StandIns desktop({"hyprctl"});
    // Written to the default directory, so it makes "version" fail only for runs without an
    // instance signature.
    desktop.fixture("hyprctl.version.status", "1");
    auto b = desktop.instance("B");
    b.submap("kivo_error");

    EXPECT_EQ(run({"hyprctl", "version"}).status, 1);
    auto on_b = run({"hyprctl", "submap"}, {.env = {{"HYPRLAND_INSTANCE_SIGNATURE", "B"}}});
    EXPECT_EQ(on_b.out, "kivo_error\n");
    EXPECT_EQ(on_b.status, 0);
    // No directory or socket was made for "C", so hyprctl reports that it cannot connect instead
    // of falling back to the default state.
    auto missing = run({"hyprctl", "version"}, {.env = {{"HYPRLAND_INSTANCE_SIGNATURE", "C"}}});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("Couldn't connect to"), std::string::npos) << missing.err;

    auto records = desktop.records();
    // The call that could not connect is logged as well. Records come in call order: no signature,
    // then B, then C.
    ASSERT_EQ(records.size(), 3u);
    // StandIns removes the signature variable from the environment, so a run that does not set it
    // logs none, even on a Hyprland desktop.
    EXPECT_EQ(records[0].signature, std::nullopt);
    EXPECT_EQ(records[1].signature, "B");
    EXPECT_EQ(records[1].args, Args{"submap"});
    // Not strictly less, since two calls can carry the same time stamp.
    EXPECT_LE(records[0].time, records[1].time);
}

TEST(ClipboardStandIns, SensitiveCopyOffersThePasswordManagerHint) {
    StandIns desktop({"wl-copy", "wl-paste"});
    auto copy = run({"wl-copy", "--type", "text/plain;charset=utf-8", "--sensitive"}, {.stdin_data = "hi"});
    EXPECT_EQ(copy.status, 0) << copy.err;
    // One text type is copied but five are offered, as the plain text aliases come with it. The
    // hint at the end comes from --sensitive.
    EXPECT_EQ(run({"wl-paste", "--list-types"}).out,
              "text/plain;charset=utf-8\ntext/plain\nTEXT\nSTRING\nUTF8_STRING\nx-kde-passwordManagerHint\n");
    EXPECT_EQ(run({"wl-paste", "--type", "text/plain;charset=utf-8", "--no-newline"}).out, "hi");
    // Without --no-newline a newline is added to text that does not end in one.
    EXPECT_EQ(run({"wl-paste"}).out, "hi\n");
    auto records = desktop.records();
    ASSERT_FALSE(records.empty());
    // The first record is the wl-copy call. Its input is not in the log line itself: the line
    // names a file, which records() reads.
    EXPECT_EQ(records[0].input, "hi");

    // The length is given because the bytes include a NUL: 0x89, P, N, G, NUL and 0x01 make six.
    // Built from the literal alone, the string would end after four.
    std::string png("\x89PNG\0\x01", 6);
    run({"wl-copy", "--type", "image/png"}, {.stdin_data = png});
    EXPECT_EQ(desktop.clipboard_types(), Args{"image/png"});
    // An image comes back byte for byte, with no newline added although --no-newline is not given.
    EXPECT_EQ(run({"wl-paste", "--type", "image/png"}).out, png);
    auto wrong = run({"wl-paste", "--type", "text/plain;charset=utf-8"});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.err, "wl-paste: No suitable type of content copied\n");
    // The generic "text" type finds nothing either when only an image is offered.
    auto no_text = run({"wl-paste", "--no-newline", "--type", "text"});
    EXPECT_EQ(no_text.status, 1);
    EXPECT_EQ(no_text.err, "wl-paste: No suitable type of content copied\n");
}

TEST(ClipboardStandIns, TheGenericTextTypeReadsAnyTextOffered) {
    StandIns desktop({"wl-copy", "wl-paste"});
    for (const char* type : {"text/plain;charset=utf-8", "text/html", "UTF8_STRING"}) {
        // The image type is listed first each time, so "text" has to pass over it to find the type
        // that matches.
        desktop.set_clipboard("Still on?", {"image/png", type});
        auto r = run({"wl-paste", "--no-newline", "--type", "text"});
        EXPECT_EQ(r.status, 0) << type << ": " << r.err;
        EXPECT_EQ(r.out, "Still on?") << type;
    }
    // Reads the clipboard left by the last round of the loop, now with the newline added.
    EXPECT_EQ(run({"wl-paste", "--type", "text"}).out, "Still on?\n");
}

// A mode fixture stays in force for later runs until it is overwritten or removed, so the order of
// the steps here matters.
TEST(ClipboardStandIns, ModesFailHangOrRefuseSensitive) {
    StandIns desktop({"wl-copy", "wl-paste"});
    desktop.set_clipboard("before", {"text/plain;charset=utf-8"});

    desktop.fixture("wl-copy.mode", "no-sensitive\n");
    auto refused = run({"wl-copy", "--type", "text/plain;charset=utf-8", "--sensitive"}, {.stdin_data = "secret"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "wl-copy: unrecognized option '--sensitive'\n");
    // In this mode only the option is refused: the same copy without it works and replaces
    // "before".
    EXPECT_EQ(run({"wl-copy", "--type", "text/plain;charset=utf-8"}, {.stdin_data = "plain"}).status, 0);
    EXPECT_EQ(desktop.clipboard(), "plain");

    desktop.fixture("wl-copy.mode", "fail\n");
    EXPECT_EQ(run({"wl-copy", "--type", "text/plain"}, {.stdin_data = "x"}).status, 1);
    desktop.fixture("wl-paste.mode", "fail\n");
    EXPECT_EQ(run({"wl-paste", "--list-types"}).status, 1);
    // Neither failed run touched the clipboard: it still holds "plain", not "x".
    EXPECT_EQ(desktop.clipboard(), "plain");

    desktop.fixture("wl-copy.mode", "hang\n");
    // The mode never ends by itself, so the 300 ms limit does it: the run is killed and reports
    // 128 + 9 = 137.
    auto hung = run({"wl-copy", "--type", "text/plain"}, {.stdin_data = "x", .timeout_ms = 300});
    EXPECT_EQ(hung.status, 128 + SIGKILL) << "still running at the limit";

    desktop.remove_fixture("wl-copy.mode");
    EXPECT_EQ(run({"wl-copy", "--primary"}, {.stdin_data = "x"}).status, 1) << "options it does not know";

    // --version ends the parsing, as getopt takes the options in order: what
    // comes before it is still refused when unknown.
    EXPECT_EQ(run({"wl-copy", "--sensitive", "--version"}).status, 0);
    desktop.fixture("wl-copy.mode", "no-sensitive\n");
    EXPECT_EQ(run({"wl-copy", "--version"}).out, "wl-clipboard 2.1.0\n");
    EXPECT_EQ(run({"wl-copy", "--sensitive", "--version"}).status, 1);
    EXPECT_EQ(desktop.clipboard(), "plain") << "asking copies nothing";
}

// Whether process `pid` still runs (a zombie has ended).
bool running(const std::string& pid) {
    // The second field of this file is the program's name in parentheses, which may itself contain
    // spaces or a ")". So the search starts at the last ")", and the state letter is two
    // characters on: in "12 (wl-copy) S" the ")" is at 11 and the S at 13. When the process is
    // gone the file cannot be opened, the line stays empty and the answer is false.
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat;
    std::getline(in, stat);
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(ClipboardStandIns, AServedCopyLastsAsLongAsItsServer) {
    StandIns desktop({"wl-copy", "wl-paste"});
    // Being there is enough, the content is empty. With this fixture a copy leaves a server
    // process behind, and the selection lives only as long as that process.
    desktop.fixture("wl-copy.serve", "");
    // Finds the process id in two steps: clipboard.current names the copy, and that name with
    // ".server" holds the id. Each copy moves the pointer, so the first id has to be saved before
    // the second copy.
    auto server_of_current = [&] {
        auto name = desktop.state("clipboard.current");
        auto pid = desktop.state(name.substr(0, name.find('\n')) + ".server");
        return pid.substr(0, pid.find('\n'));
    };
    ASSERT_EQ(run({"wl-copy", "--type", "text/plain;charset=utf-8"}, {.stdin_data = "first"}).status, 0);
    const auto first = server_of_current();
    ASSERT_TRUE(running(first));
    EXPECT_EQ(read_file("/proc/" + first + "/comm"), "wl-copy\n");
    EXPECT_EQ(run({"wl-paste", "--no-newline"}).out, "first");

    // Another copy takes the clipboard: the first server ends.
    ASSERT_EQ(run({"wl-copy", "--type", "text/plain;charset=utf-8"}, {.stdin_data = "second"}).status, 0);
    const auto second = server_of_current();
    // Polled, because the old server ends on its own some time after the new copy has returned.
    EXPECT_TRUE(eventually([&] { return !running(first); }));
    EXPECT_EQ(run({"wl-paste", "--no-newline"}).out, "second");

    // Its server killed, the selection is gone with it.
    ::kill(std::stoi(second), SIGKILL);
    // SIGKILL cannot be caught, so the server gets no chance to tidy up its files. The paste below
    // must notice that the process has gone.
    EXPECT_TRUE(eventually([&] { return !running(second); }));
    auto gone = run({"wl-paste", "--no-newline"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.err, "wl-paste: No selection\n");
}

TEST(UserManagerStandIn, StartsAScopeAsTheManagerDoesAndRefusesTheRest) {
    // An explicitly empty list, since leaving it out would link hyprctl and omarchy. The gdbus
    // client is found in the system directories at the end of PATH.
    StandIns desktop(std::vector<std::string>{});
    // Given the same state directory, so its calls appear in the log that calls_of() reads, under
    // the name "systemd".
    UserManager manager(desktop.state_dir());
    const std::string self = std::to_string(::getpid());
    // GLib's client, which shows the error's name beside its text.
    auto start = [&](const std::string& unit, const std::string& mode, const std::string& properties) {
        // The arguments are GVariant text. The last one spells out its type because an empty array
        // does not show what its elements would be.
        return run({"gdbus", "call", "--address", manager.address(), "--dest", "org.freedesktop.systemd1",
                    "--object-path", "/org/freedesktop/systemd1", "--method",
                    "org.freedesktop.systemd1.Manager.StartTransientUnit", unit, mode, properties,
                    "@a(sa(sv)) []"});
    };
    // The test's own process serves as a process that surely exists.
    const std::string pids = "('PIDs', <[uint32 " + self + "]>)";
    auto ok = start("a.scope", "fail", "[('Description', <'A'>), ('CollectMode', <'inactive-or-failed'>), " + pids + "]");
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "(objectpath '/org/freedesktop/systemd1/job/1',)\n");
    EXPECT_EQ(manager.units(), Args{"a.scope"});
    // The log flattens each property to Name=value, in the order given.
    EXPECT_EQ(desktop.calls_of("systemd"),
              (std::vector<Args>{{"StartTransientUnit", "a.scope", "fail", "Description=A",
                                  "CollectMode=inactive-or-failed", "PIDs=" + self}}));

    struct Case {
        const char* name;
        std::string unit, mode, properties;
        std::string error;
    };
    // Apart from the first, the cases can share b.scope, or a name that is refused itself, because
    // none of them may create a unit.
    const Case cases[] = {
        {"the same name", "a.scope", "fail", "[" + pids + "]",
         "org.freedesktop.systemd1.UnitExists: Unit a.scope already exists."},
        {"no such process", "b.scope", "fail", "[('PIDs', <[uint32 999999999]>)]",
         "org.freedesktop.DBus.Error.UnixProcessIdUnknown: Process with ID 999999999 does not exist."},
        {"the manager", "b.scope", "fail", "[('PIDs', <[uint32 1]>)]",
         "org.freedesktop.DBus.Error.InvalidArgs: Process 1 is a manager process, refusing."},
        {"no PIDs", "b.scope", "fail", "[('Description', <'B'>)]",
         "org.freedesktop.DBus.Error.InvalidArgs: Scope has no PIDs. Refusing."},
        {"an empty PIDs array", "b.scope", "fail", "[('PIDs', <@au []>)]",
         "org.freedesktop.DBus.Error.InvalidArgs: Scope has no PIDs. Refusing."},
        {"PIDs of another type", "b.scope", "fail", "[('PIDs', <'" + self + "'>)]",
         "org.freedesktop.DBus.Error.InvalidArgs: Invalid argument"},
        {"a property scopes lack", "b.scope", "fail", "[('ExecStart', <'x'>)]",
         "org.freedesktop.DBus.Error.PropertyReadOnly: Cannot set property ExecStart, or unknown property."},
        {"a collect mode", "b.scope", "fail", "[('CollectMode', <'never'>), " + pids + "]",
         "org.freedesktop.DBus.Error.InvalidArgs: Invalid collect mode: never"},
        {"a job mode", "b.scope", "sometimes", "[" + pids + "]",
         "org.freedesktop.DBus.Error.InvalidArgs: Job mode sometimes is invalid."},
        {"a bad name", "b c.scope", "fail", "[" + pids + "]",
         "org.freedesktop.DBus.Error.InvalidArgs: Invalid unit name or type."},
    };
    // gdbus exits with status 1 on any error reply, so the case is told by the first line of its
    // error output.
    for (const auto& c : cases) {
        auto r = start(c.unit, c.mode, c.properties);
        EXPECT_EQ(r.status, 1) << c.name;
        // gdbus adds the method's signature after an InvalidArgs.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "Error: GDBus.Error:" + c.error) << c.name;
    }
    EXPECT_EQ(manager.units(), Args{"a.scope"});

    // 0 stands for the caller, here gdbus itself, which is gone once it has
    // its answer; the manager's own process is refused like pid 1.
    auto caller = start("c.scope", "fail", "[('PIDs', <[uint32 0]>)]");
    EXPECT_EQ(caller.status, 0) << caller.err;
    EXPECT_EQ(manager.units(), (Args{"a.scope", "c.scope"}));
}

TEST(PwRecordStandIn, PlaysTheFixtureAtRealPace) {
    StandIns desktop({"pw-record"});
    std::string pcm;
    // 32000 bytes are 16000 samples, one second of sound. Stepping by 7 runs through all 256 byte
    // values before repeating, so a lost or swapped byte shows in the comparison.
    for (int i = 0; i < 32000; ++i) pcm += static_cast<char>(i * 7);
    desktop.recording(pcm);
    auto start = std::chrono::steady_clock::now();
    auto r = run(kRecord);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, pcm);
    // Only a lower limit, with 100 ms of slack, so a slow machine cannot fail it.
    EXPECT_GE(took, 900ms) << "a second of audio takes a second";
    EXPECT_NE(desktop.state("pw-record.ends").find("\tend\t32000\n"), std::string::npos);
}

TEST(PwRecordStandIn, SigintEndsWithStatusOneUnlessIgnored) {
    TempDir dir;
    StandIns desktop({"pw-record"});
    // One line for each run, in order: the empty first line is a plain recording, the second
    // ignores SIGINT. The loop has to go through false and then true to match.
    desktop.fixture("pw-record.queue", "\nignore-sigint\n");
    for (bool ignored : {false, true}) {
        auto out = dir.path() / (ignored ? "ignored" : "plain");
        BackgroundProcess recorder(kRecord, dir.path() / "err", out);
        // Waits for 3200 bytes, 100 ms of sound, so that the signal meets a recording already
        // under way.
        ASSERT_TRUE(eventually([&] { return fs::exists(out) && fs::file_size(out) >= 3200; }));
        recorder.signal(SIGINT);
        if (ignored) {
            // A result of -1 means the process had not ended within the 300 ms.
            EXPECT_EQ(recorder.wait(300ms), -1) << "still running";
            recorder.signal(SIGKILL);
            EXPECT_EQ(recorder.wait(), 128 + SIGKILL);
        } else {
            EXPECT_EQ(recorder.wait(), 1);
        }
    }
    EXPECT_NE(desktop.state("pw-record.ends").find("\tsigint\t"), std::string::npos);
}

TEST(PwRecordStandIn, ModesShapeWhatIsWritten) {
    StandIns desktop({"pw-record"});
    // 3200 bytes are 100 ms of sound, the unit for the sizes in the table.
    desktop.recording(std::string(3200, '\x01'));
    struct Case {
        std::string mode;
        int status;
        std::size_t bytes;
    };
    // Sizes follow from 32 bytes a millisecond: stop-after=300 gives 9600 bytes, the fixture
    // played three times over, and stop-after=100 gives 3200. The status in the bytes=4000 row is
    // not compared, because that run has to be killed.
    const Case cases[] = {
        {"exit=3", 3, 0},
        {"loop stop-after=300 status=2", 2, 9600},
        {"silence bytes=4000", 0, 4000},
        {"counter stop-after=100", 0, 3200},
        {"odd-writes", 0, 3200},
    };
    for (const auto& c : cases) {
        desktop.fixture("pw-record.mode", c.mode + "\n");
        RunOptions options;
        // A bytes= mode keeps running after its output, so it gets a short limit. Its 4000 bytes
        // take 125 ms at real pace, well within 1500 ms.
        options.timeout_ms = c.mode.find("bytes=") != std::string::npos ? 1500 : 30000;
        auto r = run(kRecord, options);
        if (c.mode.find("bytes=") != std::string::npos) {
            EXPECT_EQ(r.status, 128 + SIGKILL) << "holds after its bytes";
            EXPECT_EQ(r.out.size(), c.bytes);
            continue;
        }
        EXPECT_EQ(r.status, c.status) << c.mode << r.err;
        EXPECT_EQ(r.out.size(), c.bytes) << c.mode;
        if (c.mode.starts_with("counter")) {
            // The samples count up from 0 as 16-bit little-endian numbers: 0, 1, 2. The length of
            // 6 keeps the NUL bytes in the expected string.
            EXPECT_EQ(r.out.substr(0, 6), std::string("\0\0\1\0\2\0", 6));
        }
    }
}

TEST(PwRecordStandIn, RefusesOtherFormatsAndUnknownOptions) {
    StandIns desktop({"pw-record"});
    // With this mode an accepted command line would exit with 0, so a status of 1 can only be a
    // refusal. The three differ from kRecord in the rate, the output and an extra option.
    desktop.fixture("pw-record.mode", "exit=0\n");
    for (const Args& argv : {Args{"pw-record", "--raw", "--rate", "48000", "--channels", "1", "--format", "s16",
                                  "--latency", "40ms", "-"},
                             Args{"pw-record", "--raw", "--rate", "16000", "--channels", "1", "--format", "s16",
                                  "--latency", "40ms", "out.wav"},
                             Args{"pw-record", "--raw", "--rate", "16000", "--channels", "1", "--format", "s16",
                                  "--latency", "40ms", "--volume", "1", "-"}}) {
        EXPECT_EQ(run(argv).status, 1) << argv[4] << " " << argv[10];
    }
    desktop.fixture("pw-record.mode", "strict-target\n");
    desktop.fixture("pw-record.targets", "alsa_input.usb\n");
    // A recording without samples ends at once, so the accepted run is short.
    desktop.fixture("pw-record.wav", StandIns::wav(""));
    Args with_target = kRecord;
    // Goes in before the closing "-", which makes the tail "--target", the name, "-". The name is
    // then the second last element, the one replaced below.
    with_target.insert(with_target.end() - 1, {"--target", "alsa_input.usb"});
    EXPECT_EQ(run(with_target).status, 0);
    with_target[with_target.size() - 2] = "gone";
    EXPECT_EQ(run(with_target).status, 1);
}

TEST(PwRecordStandIn, HelpListsItsOptionsAndDebians0365HasNoRaw) {
    StandIns desktop({"pw-record"});
    auto help = run({"pw-record", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("  -a, --raw "), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("      --latency "), std::string::npos) << help.out;

    // The version fixture changes both the help text and what is accepted: --raw is missing from
    // the one and refused by the other.
    desktop.fixture("pw-record.version", "0.3.65\n");
    EXPECT_EQ(run({"pw-record", "--help"}).out.find("--raw"), std::string::npos);
    auto refused = run(kRecord);
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.starts_with("pw-record: unrecognized option '--raw'\npw-record [options]")) << refused.err;
    EXPECT_EQ(refused.out, "") << "nothing recorded";
}

// "launch" needs the path of an existing file, so a directory and a missing entry are refused
// along with wrong counts, options and empty addresses.
TEST(GioStandIn, TakesOnlyOpenAndLaunchOfOneArgument) {
    StandIns desktop({"gio"});
    TempDir dir;
    const auto entry = (dir.path() / "editor.desktop").string();
    write_file(entry, "[Desktop Entry]\nType=Application\nName=Editor\n");
    desktop.fixture("gio.open.out", "opened\n");
    // No shell stands between the test and the program, so "$(id)" arrives as plain text; the log
    // is checked for it at the end.
    EXPECT_EQ(run({"gio", "open", "https://x.example/?q=$(id)"}).out, "opened\n");
    EXPECT_EQ(run({"gio", "launch", entry}).status, 0);
    for (const Args& argv : {Args{"gio"}, Args{"gio", "mount", "x"}, Args{"gio", "open"},
                             Args{"gio", "open", "a", "b"}, Args{"gio", "open", "--help"}, Args{"gio", "open", ""},
                             Args{"gio", "launch", dir.path().string()}, Args{"gio", "launch", entry + ".missing"},
                             Args{"gio", "launch", entry, "file"}}) {
        auto r = run(argv);
        EXPECT_EQ(r.status, 1) << argv.size();
        EXPECT_EQ(r.out, "");
    }
    // Every call is logged, refused or not.
    EXPECT_EQ(desktop.calls_of("gio").size(), 11u);
    EXPECT_EQ(desktop.calls_of("gio")[0], (Args{"open", "https://x.example/?q=$(id)"}));
}

TEST(OmarchyStandIn, TakesOnlyTheWebAppLaunchOfOneAddress) {
    StandIns desktop({"omarchy"});
    EXPECT_EQ(run({"omarchy", "launch", "webapp", "http://127.0.0.1:17843/"}).status, 0);
    for (const Args& argv : {Args{"omarchy"}, Args{"omarchy", "theme", "webapp", "http://x"},
                             Args{"omarchy", "launch", "browser", "http://x"}, Args{"omarchy", "launch", "webapp"},
                             Args{"omarchy", "launch", "webapp", "http://x", "--new-window"},
                             Args{"omarchy", "launch", "webapp", "127.0.0.1:17843/"},
                             Args{"omarchy", "launch", "webapp", "http://"}}) {
        auto r = run(argv);
        EXPECT_EQ(r.status, 1) << ::testing::PrintToString(argv);
        EXPECT_FALSE(r.err.empty());
    }
    // One accepted call and seven refused ones.
    EXPECT_EQ(desktop.calls_of("omarchy").size(), 8u) << "every call is logged, refused or not";
}

TEST(OmarchyThemeColorStandIn, DecidesTheModeAsOmarchysResolverDoes) {
    StandIns desktop({"omarchy-theme-color"});
    TempDir dir;
    const auto colors = dir.path() / "colors.toml";
    struct Case {
        const char* name;
        std::string toml;
        bool light_mode_file;
        const char* mode;
    };
    const std::string dark = "background = \"#1a1b26\"\n", light = "background = \"#eff1f5\"\n";
    // The "mode" key wins over both light.mode and theme_type. Without a key a light.mode file
    // decides, and without that the sum of the background's red, green and blue: 383 is light,
    // while 127 + 128 + 127 = 382 is dark. A background that is not a hex colour counts as dark.
    const Case cases[] = {
        {"a light theme's key", light + "mode = \"light\"\n", false, "light"},
        {"the key before light.mode", dark + "mode = \"dark\"\n", true, "dark"},
        {"the legacy key", dark + "theme_type = \"light\"\n", false, "light"},
        {"the key before the legacy one", dark + "mode = \"dark\"\ntheme_type = \"light\"\n", false, "dark"},
        {"light.mode without a key", dark, true, "light"},
        {"a light background without either", light, false, "light"},
        {"a dark background without either", dark, false, "dark"},
        // 127 + 128 + 128 = 383: just over the line.
        {"the luminance line", "background = \"#7f8080\"\n", false, "light"},
        {"382", "background = \"#7f807f\"\n", false, "dark"},
        {"no colour to measure", "background = \"white\"\n", false, "dark"},
    };
    for (const auto& c : cases) {
        write_file(colors, c.toml);
        // The directory is shared by all cases, so a light.mode left by an earlier one would
        // decide this one too.
        fs::remove(dir.path() / "light.mode");
        if (c.light_mode_file) write_file(dir.path() / "light.mode", "");
        auto r = run({"omarchy-theme-color", "--file", colors.string(), "--all"});
        EXPECT_EQ(r.status, 0) << c.name;
        const std::string mode = c.mode;
        // Once: a reader that keeps the last line of a name sees the same.
        EXPECT_EQ(r.out.substr(r.out.find("mode\t")), "mode\t" + mode + "\ntheme_type\t" + mode + "\n") << c.name;
        // The first and the last match are the same place, so the line occurs once. "theme_type"
        // followed by a tab does not match.
        EXPECT_EQ(r.out.find("mode\t"), r.out.rfind("mode\t")) << c.name;
    }
}

TEST(ExtensionStandIn, AnswersByFollowUpKindAndRecordsItsEnvironment) {
    StandIns desktop(std::vector<std::string>{});
    desktop.add_as("extension", "notes-tool");
    desktop.fixture("notes-tool.out", "ran\n");
    desktop.fixture("notes-tool.undo.out", "undone\n");
    desktop.fixture("notes-tool.open.status", "3");
    desktop.fixture("notes-tool.env", "HOME\nKIVO_STANDIN_ABSENT\n");
    // Input without a kivo_action gets the plain .out fixture. With one, the action becomes part
    // of the fixture's name, as in notes-tool.undo.out.
    EXPECT_EQ(run({"notes-tool"}, {.stdin_data = R"({"heading":"a"})"}).out, "ran\n");
    EXPECT_EQ(run({"notes-tool"}, {.stdin_data = R"({"kivo_action":"undo","receipt":{}})"}).out, "undone\n");
    EXPECT_EQ(run({"notes-tool"}, {.stdin_data = R"({"kivo_action":"open","receipt":{}})"}).status, 3);
    auto records = desktop.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].input, R"({"heading":"a"})");
    // Each run appends one line for each listed variable, saying only whether it was set and not
    // its value. Three runs with two names give six lines.
    EXPECT_EQ(desktop.state("notes-tool.env.seen"),
              "HOME present\nKIVO_STANDIN_ABSENT absent\nHOME present\nKIVO_STANDIN_ABSENT absent\n"
              "HOME present\nKIVO_STANDIN_ABSENT absent\n");
}

}  // namespace
}  // namespace kivo::test
