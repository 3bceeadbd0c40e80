// `kivo doctor` as a user runs it.

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "stand-ins/stand_ins.hpp"
#include "support/support.hpp"

namespace kivo::doctor {
namespace {

namespace fs = std::filesystem;

// Collects the path of each entry below `root`, leaving out `root` itself. Two such sets are equal
// when nothing was added, removed or renamed in between; a file rewritten in place would not show.
std::set<fs::path> tree(const fs::path& root) {
    std::set<fs::path> out;
    for (auto& e : fs::recursive_directory_iterator(root)) out.insert(e.path());
    return out;
}

class DoctorCommandTest : public ::testing::Test {
protected:
    DoctorCommandTest() {
        desktop.add("quickshell");
        desktop.add("pactl");
        // The mode is narrowed to 0600 after writing, because a key file that others can read is
        // reported as a failed credential check instead of supplying its keys.
        test::write_file(keys_file, "SONIOX_API_KEY=sk_test_1234\n");
        ::chmod(keys_file.c_str(), 0600);
    }

    // Members are initialised in declaration order: `keys_file` builds its path from `home`, and
    // `keys_env` publishes that path, so these must keep their order.
    test::TempHome home;
    test::StandIns desktop{{"pw-record", "hyprctl", "wl-copy", "omarchy"}};
    test::ScopedEnv wayland{"WAYLAND_DISPLAY", "wayland-1"};
    // A key file outside the private directories, so the run can prove it creates none.
    fs::path keys_file = home.home() / "secrets" / "kivo-keys.env";
    test::ScopedEnv keys_env{"KIVO_KEYS_FILE", keys_file.string()};
};

TEST_F(DoctorCommandTest, ReadyMachinePrintsTheReportAndSucceedsWithoutCreatingAnything) {
    // Taken after the fixture has written its key file, so any difference later comes from the run
    // itself.
    auto before = tree(home.home());
    auto r = test::run_kivo({"doctor"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The key file holds just the Soniox key, so the Cerebras line reads OPTIONAL, and that does
    // not spoil the exit status of 0.
    EXPECT_EQ(r.out,
              "Kivo 0.2.276 (cdb589045c3a)\n"
              "OK       pw-record — PipeWire audio capture\n"
              "OK       hyprctl — Hyprland controls and focused delivery\n"
              "OK       wl-copy — Wayland clipboard delivery\n"
              "OK       omarchy — Settings and correction windows\n"
              "OK       quickshell — Optional recording overlay\n"
              "OK       pactl — Optional microphone enumeration\n"
              "OK       Wayland session — Run Kivo inside an Omarchy/Hyprland desktop session\n"
              "OK       Settings — Valid settings or first-run defaults; no files changed\n"
              "OPTIONAL Cerebras key — Optional; LLM features are unavailable without Cerebras\n"
              "OK       Soniox key — Your own Soniox API key is required; provider access and quota are not "
              "tested\n");
    EXPECT_EQ(tree(home.home()), before);
    // Nothing was run but the two questions about options: nothing recorded,
    // nothing copied.
    EXPECT_EQ(desktop.calls(), (std::vector<std::vector<std::string>>{{"pw-record", "--help"},
                                                                      {"wl-copy", "--sensitive", "--version"}}));
}

TEST_F(DoctorCommandTest, MissingKeyFailsAfterTheReportUnlessKeysMayBeMissing) {
    test::write_file(keys_file, "# keys come later\n");
    auto r = test::run_kivo({"doctor"});
    EXPECT_EQ(r.status, 1);
    // The leading newline ties the match to the start of a line. The two spaces pad MISSING to the
    // nine-column label field that OPTIONAL and one space also fill.
    EXPECT_NE(r.out.find("\nMISSING  Soniox key — "), std::string::npos);
    EXPECT_EQ(r.err, "Error: Complete the required setup checks before starting Kivo\n");

    auto before = tree(home.home());
    auto j = test::run_kivo({"doctor", "--json", "--allow-missing-keys"});
    EXPECT_EQ(j.status, 0) << j.err;
    EXPECT_EQ(j.out.back(), '\n');
    // The order-keeping parse matters for the loop below: a key-sorted object would yield build,
    // checks, ready, version and hide the printed order.
    auto doc = parse_ordered_json(j.out, DuplicateKeys::Refuse);
    std::vector<std::string> keys;
    for (auto& [k, v] : doc.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "build", "ready", "checks"}));
    EXPECT_EQ(doc["ready"], true);
    const auto& soniox = doc["checks"].back();
    keys.clear();
    for (auto& [k, v] : soniox.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "ok", "required", "detail"}));
    EXPECT_EQ(soniox["name"], "Soniox key");
    EXPECT_EQ(soniox["ok"], false);
    // The flag relaxes `required` but leaves `ok` false, so the report still shows that the key is
    // absent while the command succeeds.
    EXPECT_EQ(soniox["required"], false);
    EXPECT_EQ(tree(home.home()), before);
}

TEST_F(DoctorCommandTest, WithoutHomeNothingIsPrinted) {
    test::RunOptions options;
    options.env["HOME"] = std::nullopt;
    auto r = test::run_kivo({"doctor", "--json"}, options);
    EXPECT_EQ(r.status, 1);
    // Standard output stays empty even with --json, so a program reading it never gets half a
    // document.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: home directory is unavailable\n");
}

}  // namespace
}  // namespace kivo::doctor
