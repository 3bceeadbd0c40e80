#include "doctor/report.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "config/settings.hpp"
#include "desktop/process.hpp"
#include "stand-ins/stand_ins.hpp"
#include "support/support.hpp"

namespace kivo::doctor {
namespace {

namespace fs = std::filesystem;

// Every file and directory below `root`, to prove that nothing was created.
std::set<fs::path> tree(const fs::path& root) {
    std::set<fs::path> out;
    for (auto& e : fs::recursive_directory_iterator(root)) out.insert(e.path());
    return out;
}

// A machine with every required program, no optional one, a Wayland session
// and a private key file holding only the Soniox key.
class DoctorTest : public ::testing::Test {
protected:
    // The members below are already set up when this body runs, so `home` exists before the key
    // file is written into its config directory. Tests that need other keys overwrite the same
    // file.
    DoctorTest() {
        test::write_file(keys_file(), "SONIOX_API_KEY=sk_test_1234\n");
        ::chmod(keys_file().c_str(), 0600);
    }
    fs::path keys_file() const { return home.config_dir() / "keys.env"; }
    // Paths are resolved anew on each call, so a test can change files or the environment and
    // inspect again within the same body.
    Report inspect() const { return Report::inspect(config::Paths::resolve()); }
    // Splits text whose last line also ends in a newline. For "a\nb\n" the start moves from 0 to 2
    // to 4, which is the size, giving {"a", "b"} with no empty entry at the end.
    static std::vector<std::string> lines(const std::string& text) {
        std::vector<std::string> out;
        std::size_t start = 0;
        while (start < text.size()) {
            auto nl = text.find('\n', start);
            out.push_back(text.substr(start, nl - start));
            start = nl + 1;
        }
        return out;
    }

    test::TempHome home;
    test::StandIns desktop{{"pw-record", "hyprctl", "wl-copy", "omarchy"}, ""};
    test::ScopedEnv wayland{"WAYLAND_DISPLAY", ""};
};

TEST_F(DoctorTest, ReadyMachineReportsEveryCheckInOrder) {
    auto report = inspect();
    EXPECT_TRUE(report.ready);
    // OPTIONAL marks a check that failed but is not required, so three of them still leave `ready`
    // true. Index 0 is the heading, 1 pw-record, 3 wl-copy, 7 the Wayland session, 8 the settings
    // and 9 the Cerebras key; other tests use these numbers, so a new check in the middle shifts
    // them.
    EXPECT_EQ(lines(report.text()),
              (std::vector<std::string>{
                  "Kivo 0.2.276 (cdb589045c3a)",
                  "OK       pw-record — PipeWire audio capture",
                  "OK       hyprctl — Hyprland controls and focused delivery",
                  "OK       wl-copy — Wayland clipboard delivery",
                  "OK       omarchy — Settings and correction windows",
                  "OPTIONAL quickshell — Optional recording overlay",
                  "OPTIONAL pactl — Optional microphone enumeration",
                  "OK       Wayland session — Run Kivo inside an Omarchy/Hyprland desktop session",
                  "OK       Settings — Valid settings or first-run defaults; no files changed",
                  "OPTIONAL Cerebras key — Optional; LLM features are unavailable without Cerebras",
                  "OK       Soniox key — Your own Soniox API key is required; provider access and quota are not "
                  "tested",
              }));
}

TEST_F(DoctorTest, JsonKeepsTheReportKeyOrder) {
    auto doc = inspect().json();
    // Compared as raw text, since a parsed document would hide both the key order and the
    // two-space indentation.
    const std::string head =
        "{\n"
        "  \"version\": \"0.2.276\",\n"
        "  \"build\": \"cdb589045c3a\",\n"
        "  \"ready\": true,\n"
        "  \"checks\": [\n"
        "    {\n"
        "      \"name\": \"pw-record\",\n"
        "      \"ok\": true,\n"
        "      \"required\": true,\n";
    EXPECT_EQ(doc.substr(0, head.size()), head);
    // Completes the first check: `detail` comes last, straight after `required`, and closes the
    // object.
    EXPECT_NE(doc.find("\"required\": true,\n      \"detail\": \"PipeWire audio capture\"\n    },"),
              std::string::npos);
    // The JSON text itself ends at the brace. The command's output ends in a newline, which is
    // therefore added outside `json()`.
    EXPECT_EQ(doc.back(), '}');
}

TEST_F(DoctorTest, MissingSonioxKeyIsRequiredUnlessKeysMayBeMissing) {
    // Swaps one key for the other, so the two key lines trade places: Cerebras turns OK and Soniox
    // turns MISSING. Having the optional key does not make up for the required one.
    test::write_file(keys_file(), "CEREBRAS_API_KEY=ck_test_1234\n");
    auto report = inspect();
    EXPECT_FALSE(report.ready);
    EXPECT_EQ(lines(report.text()).back(),
              "MISSING  Soniox key — Your own Soniox API key is required; provider access and quota are not tested");
    EXPECT_EQ(lines(report.text())[9], "OK       Cerebras key — Optional; LLM features are unavailable without Cerebras");

    // Works on the finished report without inspecting again: the Soniox check stops being
    // required, `ready` is worked out afresh, and the label changes from MISSING to OPTIONAL.
    report.allow_missing_keys();
    EXPECT_TRUE(report.ready);
    EXPECT_TRUE(lines(report.text()).back().starts_with("OPTIONAL Soniox key — "));
    EXPECT_FALSE(report.checks.back().required);
}

TEST_F(DoctorTest, EnvironmentKeyCountsAsPresent) {
    // The file stays valid but holds no key, so a ready report can come from the environment
    // variable alone.
    test::write_file(keys_file(), "# no keys yet\n");
    test::ScopedEnv key("SONIOX_API_KEY", "sk_from_env");
    EXPECT_TRUE(inspect().ready);
}

TEST_F(DoctorTest, SharedKeyFileIsRequiredEvenWhenKeysMayBeMissing) {
    ::chmod(keys_file().c_str(), 0644);
    auto report = inspect();
    // Six programs, the session and the settings make eight checks; a single credential-file check
    // then stands in for the two key checks, giving nine instead of ten.
    ASSERT_EQ(report.checks.size(), 9u);
    EXPECT_EQ(lines(report.text()).back(),
              "MISSING  Credential file — Unreadable, invalid, or shared key file; use a valid dotenv file owned "
              "by you with mode 600");
    // Leave is given for absent keys, not for a key file that cannot be used, so this check stays
    // required and the report stays unready.
    report.allow_missing_keys();
    EXPECT_FALSE(report.ready);
}

TEST_F(DoctorTest, InvalidSettingsFailTheirCheck) {
    test::write_file(home.config_dir() / "settings.json", "{ not json");
    auto report = inspect();
    EXPECT_FALSE(report.ready);
    EXPECT_EQ(lines(report.text())[8], "MISSING  Settings — Invalid settings.json; correct it before starting Kivo");
}

TEST_F(DoctorTest, NoWaylandSessionOrRequiredProgram) {
    // Unsets the variable over the fixture's own value. This local object is destroyed before the
    // fixture's, so the two changes unwind in nested order.
    test::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
    fs::remove(desktop.bin_dir() / "hyprctl");
    auto report = inspect();
    EXPECT_FALSE(report.ready);
    auto text = lines(report.text());
    EXPECT_EQ(text[2], "MISSING  hyprctl — Hyprland controls and focused delivery");
    EXPECT_EQ(text[7], "MISSING  Wayland session — Run Kivo inside an Omarchy/Hyprland desktop session");
}

TEST(OptionsMissingFromHelp, OnlyWholeOptionWordsCount) {
    // Holds near misses on purpose: --latency is followed by '=' rather than a space, and --format
    // appears just as the start of --format-list.
    const std::string help =
        "pw-record [options] [<file>|-]\n"
        "  -h, --help      Show this help\n"
        "      --rate      Sample rate\n"
        "  -a, --raw       RAW mode\n"
        "      --latency=<n>  Latency\n"
        "      --format-list  Formats\n";
    struct Case {
        std::vector<std::string> argv;
        std::vector<std::string> missing;
    };
    // Words that are not options, such as the program name, 16000 and 40ms, are not looked up, and
    // neither are a bare "-" or "--". Missing options come back in the order of the command line.
    const Case cases[] = {
        {{"pw-record", "--raw", "--rate", "16000", "-"}, {}},
        {{"pw-record", "--latency", "40ms"}, {}},                 // followed by '='
        {{"pw-record", "--format", "s16"}, {"--format"}},         // only inside --format-list
        {{"pw-record", "--ra", "--rat", "-", "--"}, {"--ra", "--rat"}},  // prefixes are not the option
        {{"pw-record", "--target", "--channels"}, {"--target", "--channels"}},
    };
    for (const auto& c : cases) EXPECT_EQ(options_missing_from_help(help, c.argv), c.missing) << c.argv[1];
    // With empty help each option counts as missing. The option is the first word here, so the
    // matcher does not skip a leading program name.
    EXPECT_EQ(options_missing_from_help("", {"--raw"}), std::vector<std::string>{"--raw"});
}

TEST_F(DoctorTest, ARecorderWithoutTheOptionsKivoPassesFailsWithTheFix) {
    desktop.fixture("pw-record.version", "0.3.65\n");
    auto report = inspect();
    EXPECT_FALSE(report.ready);
    EXPECT_EQ(lines(report.text())[1],
              "MISSING  pw-record — PipeWire audio capture; the installed pw-record does not offer --raw, which Kivo "
              "records with: install a newer PipeWire whose pw-record --help lists --raw");
    // The check read the help once and recorded nothing.
    EXPECT_EQ(desktop.calls_of("pw-record"), (std::vector<std::vector<std::string>>{{"--help"}}));
}

TEST_F(DoctorTest, AClipboardWithoutSensitiveFailsOnlyWhilePrivatePasteIsOn) {
    desktop.fixture("wl-copy.mode", "no-sensitive\n");
    const std::string fix =
        "MISSING  wl-copy — Wayland clipboard delivery; this wl-copy does not support --sensitive, which private "
        "paste needs: install wl-clipboard 2.3 or newer, or turn private paste off (private_clipboard_enabled in "
        "settings.json)";
    auto report = inspect();  // no settings file: the default, private paste on
    EXPECT_FALSE(report.ready);
    EXPECT_EQ(lines(report.text())[3], fix);
    EXPECT_TRUE(desktop.clipboard().empty()) << "asking copies nothing";

    auto settings = config::Settings::defaults();
    settings.private_clipboard_enabled = false;
    settings.create(config::Paths::resolve());
    report = inspect();
    EXPECT_TRUE(report.ready);
    EXPECT_EQ(lines(report.text())[3], "OK       wl-copy — Wayland clipboard delivery");

    // A wl-copy that has --sensitive passes with private paste on.
    settings.private_clipboard_enabled = true;
    // The earlier file goes first, so `create` again meets no settings.json, as it did in its
    // first call.
    fs::remove(home.config_dir() / "settings.json");
    settings.create(config::Paths::resolve());
    desktop.remove_fixture("wl-copy.mode");
    EXPECT_TRUE(inspect().ready);
}

// Debian 12's own pw-record (PipeWire 0.3.65) and wl-copy (wl-clipboard
// 2.1), when they are installed: neither has what Kivo passes them.
TEST_F(DoctorTest, DebianRecorderAndClipboardFailTheirChecks) {
    for (const char* program : {"pw-record", "wl-copy"}) {
        // The skip returns from the whole test, so both real programs must be installed for either
        // to be checked.
        if (!fs::exists(fs::path("/usr/bin") / program)) GTEST_SKIP() << program << " is not installed";
        desktop.remove(program);
        fs::create_symlink(fs::path("/usr/bin") / program, desktop.bin_dir() / program);
    }
    // The real programs are asked directly, so the expectations below follow what this machine has
    // instead of assuming Debian 12.
    auto recorder_help = desktop::run_blocking({"/usr/bin/pw-record", "--help"});
    auto clipboard = desktop::run_blocking({"/usr/bin/wl-copy", "--version"});
    auto report = inspect();
    if (recorder_help.out.find("--raw") == std::string::npos)
        EXPECT_TRUE(lines(report.text())[1].starts_with("MISSING  pw-record — PipeWire audio capture; the installed "
                                                        "pw-record does not offer --raw"));
    else
        EXPECT_EQ(lines(report.text())[1], "OK       pw-record — PipeWire audio capture");
    // Other versions leave the wl-copy line unchecked, since this test cannot tell from them
    // whether --sensitive is offered.
    if (clipboard.out.starts_with("wl-clipboard 2.1") || clipboard.out.starts_with("wl-clipboard 2.2")) {
        EXPECT_TRUE(lines(report.text())[3].starts_with("MISSING  wl-copy — Wayland clipboard delivery; this wl-copy "
                                                        "does not support --sensitive"));
    }
}

TEST_F(DoctorTest, InspectingCreatesAndChangesNothing) {
    // `fs::remove` deletes a directory only when it is empty, so the key file must go before the
    // directory that holds it.
    fs::remove(keys_file());
    fs::remove(home.config_dir());
    auto before = tree(home.home());
    auto report = inspect();
    EXPECT_FALSE(report.ready);  // no Soniox key
    EXPECT_EQ(tree(home.home()), before);
    // The tree comparison sees just what lies below the home directory; these name the private
    // directories one by one.
    EXPECT_FALSE(fs::exists(home.config_dir()));
    EXPECT_FALSE(fs::exists(home.data_dir()));
    EXPECT_FALSE(fs::exists(home.runtime_dir()));
}

}  // namespace
}  // namespace kivo::doctor
