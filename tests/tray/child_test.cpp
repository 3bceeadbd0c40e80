#include <gtest/gtest.h>

#include <sstream>

#include "support/support.hpp"
#include "tray/child.hpp"
#include "tray/tray.hpp"

namespace kivo::tray {
namespace {

using test::ScopedEnv;
using test::TempDir;

TEST(ChildCommands, CapturedOutputCountsOnlyAfterACleanExit) {
    struct Case {
        const char* name;
        std::string script;
        std::optional<std::string> output;
    };
    // 300000 bytes exceed a Linux pipe's default 64 KiB buffer, so that child blocks unless its
    // output is read while it still runs. The failing scripts print {} first, so there is output
    // to discard.
    const Case cases[] = {
        {"success", "printf 'line\\n'", std::string("line\n")},
        {"output beyond a pipe buffer is read whole", "head -c 300000 /dev/zero | tr '\\0' x",
         std::string(300000, 'x')},
        {"non-zero exit", "printf '{}'; exit 1", std::nullopt},
        {"death by a signal", "printf '{}'; kill -KILL $$", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(run_capturing("/bin/sh", {"-c", c.script}), c.output) << c.name;
    EXPECT_EQ(run_capturing("/nonexistent/kivo", {"recent-dictations"}), std::nullopt);
}

TEST(ChildCommands, RecentDictationsGivesAnEmptyListOnEveryFailure) {
    TempDir dir;
    ScopedEnv log("KIVO_TRAY_LOG", (dir.path() / "log").string());
    ScopedEnv reply("KIVO_TRAY_REPLY", (dir.path() / "reply").string());
    ScopedEnv status("KIVO_TRAY_STATUS", (dir.path() / "status").string());
    const std::string exe = (test::stand_ins_dir() / "tray" / "kivo").string();

    test::write_file(dir.path() / "reply", R"({"dictations":[{"id":"a","preview":"p"}],"ok":true})");
    EXPECT_EQ(recent_dictations(exe), (std::vector<RecentDictation>{{"a", "p"}}));
    // The reply file still holds the valid list, so the status alone empties the result.
    test::write_file(dir.path() / "status", "1");
    EXPECT_TRUE(recent_dictations(exe).empty()) << "daemon not running";
    // Status 0 again, so only the unparsable reply can fail.
    test::write_file(dir.path() / "status", "0");
    test::write_file(dir.path() / "reply", "not json");
    EXPECT_TRUE(recent_dictations(exe).empty()) << "invalid reply";
    EXPECT_TRUE(recent_dictations("/nonexistent/kivo").empty()) << "cannot start";
    // Standard input and error of the refresh are the null device, its output a pipe.
    auto log_text = test::read_file(dir.path() / "log");
    std::istringstream lines(log_text);
    int seen = 0;
    for (std::string line; std::getline(lines, line); ++seen) {
        EXPECT_TRUE(line.starts_with("[recent-dictations] /dev/null,pipe:[")) << line;
        EXPECT_TRUE(line.ends_with("],/dev/null")) << line;
    }
    // Four calls but three lines: the nonexistent program never ran and logged nothing.
    EXPECT_EQ(seen, 3);
}

TEST(ChildCommands, MenuCommandsPassArgumentsLiterallyWithNullStreams) {
    TempDir dir;
    ScopedEnv log("KIVO_TRAY_LOG", (dir.path() / "log").string());
    const std::string exe = (test::stand_ins_dir() / "tray" / "kivo").string();

    KivoTray::copy_dictation(exe, "-h; touch $HOME/owned");
    KivoTray::copy_dictation(exe, "");
    KivoTray::run(exe, "history");
    // Read without polling, so this holds only if each call returns after its child has logged.
    // The unexpanded $HOME shows that no shell reads the id.
    EXPECT_EQ(test::read_file(dir.path() / "log"),
              "[copy-dictation][--][-h; touch $HOME/owned] /dev/null,/dev/null,/dev/null\n"
              "[copy-dictation][--][] /dev/null,/dev/null,/dev/null\n"
              "[history] /dev/null,/dev/null,/dev/null\n");
    KivoTray::run("/nonexistent/kivo", "settings");  // a child that cannot start is ignored
}

}  // namespace
}  // namespace kivo::tray
