// The installed `kivo` is a small launcher: socket commands run in it, every
// other command in kivo-full beside it, in the same process.

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/support.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::run_kivo;

bool lean_launcher_built() { return fs::exists(fs::path(test::kivo_exe()).parent_path() / "kivo-full"); }

// Sanitizer runtimes need the shared C++ runtime, so an instrumented build's
// launcher loads it: there the check is of the launcher that
// KIVO_PLAIN_LAUNCHER names (CI builds one alone, without sanitizers).
TEST(Launcher, LoadsNoSharedLibraryButTheCLibrary) {
    std::string launcher = test::kivo_exe();
    if (const char* plain = std::getenv("KIVO_PLAIN_LAUNCHER"); plain && *plain) {
        launcher = plain;
        ASSERT_TRUE(fs::exists(launcher)) << launcher;
    } else {
        if (!lean_launcher_built()) GTEST_SKIP() << "built as a single program";
#ifdef KIVO_SANITIZED
        GTEST_SKIP() << "sanitizer builds keep the shared C++ runtime; KIVO_PLAIN_LAUNCHER names a plain launcher";
#endif
    }
    // The dynamic loader lists what it would load, without running the program.
    test::RunOptions trace;
    trace.env["LD_TRACE_LOADED_OBJECTS"] = "1";
    auto result = test::run({launcher, "press"}, trace);
    ASSERT_EQ(result.status, 0) << result.err;
    for (const char* heavy : {"libstdc++", "libicu", "libcrypto", "libssl", "libsqlite", "libsdbus", "libsystemd",
                              "libsndfile", "libboost", "libpcre2"})
        EXPECT_EQ(result.out.find(heavy), std::string::npos) << heavy << " in:\n" << result.out;
    EXPECT_NE(result.out.find("libc.so"), std::string::npos) << result.out;
}

TEST(Launcher, HandsOtherCommandsToTheFullProgram) {
    test::TempHome home;
    auto result = run_kivo({"doctor", "--json", "--allow-missing-keys"});
    EXPECT_NE(result.out.find("\"version\": \"0.2.276\""), std::string::npos) << result.out << result.err;
    // Parse errors, help and version are the launcher's own, whatever the command.
    EXPECT_EQ(run_kivo({"doctor", "--jsn"}).status, 2);
    EXPECT_EQ(run_kivo({"tray", "--help"}).status, 0);
}

TEST(Launcher, LinkedFromElsewhereStillFindsTheFullProgram) {
    // Packages link `kivo` into a bin directory: kivo-full is found beside the
    // real file, not beside the link, and its exit status comes back unchanged.
    test::TempHome home;
    test::TempDir bin;
    fs::create_symlink(test::kivo_exe(), bin.path() / "kivo");
    const std::string linked = (bin.path() / "kivo").string();

    auto exported = test::run({linked, "export-history"});
    EXPECT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(exported.out, "[]\n");

    test::RunOptions no_home;
    no_home.env["HOME"] = std::nullopt;
    auto failed = test::run({linked, "export-history"}, no_home);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "Error: home directory is unavailable\n");
}

TEST(Launcher, MissingFullProgramIsReportedNotIgnored) {
    if (!lean_launcher_built()) GTEST_SKIP() << "built as a single program";
    test::TempDir dir;
    fs::copy_file(test::kivo_exe(), dir.path() / "kivo");
    fs::permissions(dir.path() / "kivo", fs::perms::owner_all);
    auto result = test::run({(dir.path() / "kivo").string(), "doctor"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error: could not start " + (dir.path() / "kivo-full").string() +
                              "\n\nCaused by:\n    No such file or directory\n");
    // The light commands need nothing beside the launcher.
    auto build_info = test::run({(dir.path() / "kivo").string(), "build-info"});
    EXPECT_EQ(build_info.status, 0);
}

}  // namespace
}  // namespace kivo
