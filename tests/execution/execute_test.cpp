// Running stored plans against the stand-ins: the execution document of each
// way a plan ends, what an extension is given, and that model text reaches a
// program only as its resolution allows.

#include "execution/execute.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/error.hpp"
#include "run_desk.hpp"

namespace kivo::execution {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs a plan to its end on the test's own thread and hands back its execution document. The tests
// share one pattern: set fixtures that steer the desk's programs, build a plan with desk.plan, run
// it, then compare the document with the calls the programs recorded. Fixtures and catalog changes
// must therefore come before the run they are meant for. A call that fails while running shows up
// as an outcome, whereas a plan that does not match its own resolution makes execute throw, which
// error_of turns into a message.
Json run(const Plan& plan, CancelFlag cancel = nullptr) { return block_on(execute(plan, std::move(cancel))); }

TEST(Execute, DocumentsOfFinishedPlans) {
    RunDesk desk;
    // A plan without calls succeeds, with an empty list of outcomes.
    EXPECT_EQ(dump_compact(run(desk.plan({}))), R"({"ok":true,"outcomes":[]})");

    // The second of three fails: the third never runs.
    test::TempDir dir;
    // The third command would create this file, so its absence proves the command never ran.
    const auto third = dir.path() / "third";
    auto doc = run(desk.plan({{"shell", RunDesk::shell("echo one")},
                              {"shell", RunDesk::shell("echo two >&2; exit 1")},
                              {"shell", RunDesk::shell("touch '" + third.string() + "'")}}));
    // A nonzero exit gives the status "failed" and makes the whole document not ok. There is no
    // entry for the third call.
    EXPECT_EQ(dump_compact(doc),
              R"({"ok":false,"outcomes":[)"
              R"({"exit_code":0,"name":"shell","ok":true,"status":"completed","stderr":"","stdout":"one\n"},)"
              R"({"exit_code":1,"name":"shell","ok":false,"status":"failed","stderr":"two\n","stdout":""}]})");
    EXPECT_FALSE(fs::exists(third));

    // A call that cannot be carried out is an outcome with its message.
    desk.desktop.fixture("hyprctl.clients.status", "1");
    // launch_app asks hyprctl for the open windows first, and that query is set to fail. The
    // outcome has the status "error" and a message in place of exit_code, stdout and stderr, since
    // no program's result stands for the call.
    EXPECT_EQ(dump_compact(run(desk.plan({{"launch_app", {{"app_id", "editor.desktop"}}}}))),
              R"({"ok":false,"outcomes":[{"error":"Hyprland client query failed","name":"launch_app",)"
              R"("ok":false,"status":"error"}]})");
}

TEST(Execute, ExtensionsGetTheirArgumentsOnlyAsJsonInput) {
    RunDesk desk;
    desk.desktop.fixture("notes-tool.out", R"({"ok":true})");
    auto doc = run(desk.plan({{"notes", {{"text", "b"}, {"heading", "A"}}}, {"plain", Json::object()}}));
    EXPECT_EQ(doc["ok"], true) << doc.dump();
    // The output is kept as the text the program printed, not parsed into the document, even when
    // it is JSON.
    EXPECT_EQ(doc["outcomes"][0]["stdout"], R"({"ok":true})");
    EXPECT_EQ(doc["outcomes"][1]["name"], "plain");

    auto records = desk.desktop.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].program, "notes-tool");
    EXPECT_EQ(records[0].args, std::vector<std::string>{});
    // The plan gave text before heading; the input has its keys sorted.
    EXPECT_EQ(records[0].input, R"({"heading":"A","text":"b"})");
    // Without stdin_json: the manifest's argv alone, and end of file at once.
    EXPECT_EQ(records[1].program, "plain-tool");
    EXPECT_EQ(records[1].args, std::vector<std::string>{"--quietly"});
    EXPECT_EQ(records[1].input, "");
}

// The child inherits the tool's output and keeps it open after the tool has exited. The call must
// still finish and count as ok, without waiting for the child or killing it.
TEST(Execute, AnExtensionsLeftoverChildKeepsRunning) {
    RunDesk desk;
    desk.desktop.fixture("plain-tool.out", "done\n");
    desk.desktop.fixture("plain-tool.background", "30");
    auto doc = run(desk.plan({{"plain", Json::object()}}));
    const pid_t child = std::stoi(desk.desktop.state("plain-tool.background.pid"));
    // Declared before the checks, and so destroyed after them: the child is still there for the
    // last one and does not outlive the test.
    KillAtEnd cleanup{child};
    EXPECT_EQ(doc["ok"], true);
    EXPECT_EQ(doc["outcomes"][0]["stdout"], "");  // held open past the collection wait
    EXPECT_TRUE(alive(child));
}

TEST(Execute, CancelBeforeAndDuringACall) {
    RunDesk desk;
    Flag before;
    before.raise();
    auto plan = desk.plan({{"plain", Json::object()}, {"notes", {{"heading", "h"}, {"text", "t"}}}});
    // The first call is reported as cancelled without being started, and the second gets no
    // outcome at all.
    EXPECT_EQ(dump_compact(run(plan, before.get())),
              R"({"cancelled":true,"ok":false,"outcomes":[{"name":"plain","ok":false,"status":"cancelled"}]})");
    EXPECT_TRUE(desk.desktop.records().empty());

    // Raised while the second of three runs: that call ends cancelled, the
    // document has no "cancelled", the third never starts.
    Flag during;
    // Far longer than the test is willing to wait, so only the cancel can end this call in time.
    desk.desktop.fixture("notes-tool.delay", "30");
    // Raises the flag only once notes-tool has recorded a call, so the cancel cannot arrive before
    // the second call has started. Waiting for one call is enough because the first half of the
    // test ran nothing.
    std::jthread raiser([&] {
        if (desk.desktop.wait_for_calls("notes-tool", 1, 20s)) during.raise();
    });
    const auto start = Clock::now();
    auto doc = run(desk.plan({{"plain", Json::object()},
                              {"notes", {{"heading", "h"}, {"text", "t"}}},
                              {"plain", Json::object()}}),
                   during.get());
    // Less than the 30 the tool would take, so the call was cut short and not waited out.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 20.0);
    EXPECT_FALSE(doc.contains("cancelled"));
    EXPECT_EQ(doc["ok"], false);
    ASSERT_EQ(doc["outcomes"].size(), 2u);
    EXPECT_EQ(doc["outcomes"][1]["status"], "cancelled");
    EXPECT_EQ(doc["outcomes"][1]["name"], "notes");
    EXPECT_EQ(desk.desktop.calls_of("plain-tool").size(), 1u);
}

// The command would end by itself after five seconds, so a time between 0.95 and 4.5 can only come
// from the one-second limit. The lower bound leaves a little room for timer error. A command
// stopped this way has no exit code, hence null.
TEST(Execute, ShellTimeOut) {
    RunDesk desk;
    const auto start = Clock::now();
    auto doc = run(desk.plan({{"shell", {{"command", "sleep 5"}, {"timeout_secs", 1}}}}));
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(doc["outcomes"][0]["status"], "timed_out");
    EXPECT_EQ(doc["outcomes"][0]["exit_code"], nullptr);
    EXPECT_GE(took, 0.95);
    EXPECT_LT(took, 4.5);
}

TEST(Execute, AnEditedPlanRunsNothing) {
    RunDesk desk;
    test::TempDir dir;
    const auto marker = dir.path() / "ran";
    auto plan = desk.plan({{"shell", RunDesk::shell("true")}});
    (*plan.calls[0].resolved)["command"] = "touch '" + marker.string() + "'";
    // Only the resolved command was changed, so it no longer agrees with the arguments. The run is
    // refused as a whole, with an exception and not an outcome.
    EXPECT_EQ(error_of(execute(plan, nullptr)), "shell resolution does not match its arguments");

    // An extension call made to run another program.
    auto other = desk.plan({{"plain", Json::object()}});
    (*other.calls[0].resolved)["argv"] = Json::array({"/bin/touch", marker.string()});
    // The arguments are still valid here; the argv differs from the one in the catalog, which is a
    // separate check with its own message.
    EXPECT_EQ(error_of(execute(other, nullptr)), "extension resolution does not match the catalog snapshot");
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(desk.desktop.records().empty());

    // execute_call refuses what it cannot run.
    ToolCall odd{.name = "odd", .arguments = Json::object(), .resolved = Json{{"kind", "script"}}};
    EXPECT_EQ(error_of(execute_call(odd, nullptr)), "unknown resolved execution tool");
}

TEST(Execute, ModelTextReachesNoShell) {
    RunDesk desk;
    test::TempDir dir;
    const auto marker = dir.path() / "p";
    // Every form of command substitution a shell would run, in each place the
    // model's text or an installed file's name goes.
    const std::string url = "https://x.example/?q=$(touch$IFS" + marker.string() + ")";
    // The marker's path contains slashes, so this is not one file name but a chain of directories,
    // the first named "$(touch ". write_file makes them.
    const auto launcher = desk.home.home() / "apps" / ("$(touch " + marker.string() + ").desktop");
    test::write_file(launcher, "[Desktop Entry]\nType=Application\nName=Odd\n");
    desk.catalog.apps.push_back(
        AppEntry{.id = "odd.desktop", .name = "Odd", .desktop_file = launcher.string(), .startup_wm_class = "Odd"});
    // The document has to be rebuilt from the changed list before a plan is made, or it would not
    // know odd.desktop.
    desk.catalog.catalog = catalog_value(desk.catalog.apps, desk.catalog.extensions, desk.catalog.paths);
    const std::string text = "`touch " + marker.string() + "`; $(touch " + marker.string() + ")";

    auto doc = run(desk.plan({{"open_url", {{"url", url}}},
                              {"notes", {{"heading", text}, {"text", text}}},
                              {"launch_app", {{"app_id", "odd.desktop"}}}}));
    EXPECT_EQ(doc["ok"], true) << doc.dump();
    EXPECT_EQ(doc["outcomes"][2]["action"], "launched");
    auto calls = desk.desktop.calls();
    // Three calls start four programs, because launch_app queries the windows before it launches.
    ASSERT_EQ(calls.size(), 4u);
    // The URL arrives as a single argument with its dollar sign and brackets unchanged.
    EXPECT_EQ(calls[0], (std::vector<std::string>{"gio", "open", url}));
    EXPECT_EQ(calls[1], (std::vector<std::string>{"notes-tool"}));
    // The text travels on standard input as JSON and is in no argument, as the check above shows.
    EXPECT_EQ(desk.desktop.records()[1].input, dump_compact(Json{{"heading", text}, {"text", text}}));
    EXPECT_EQ(calls[2], (std::vector<std::string>{"hyprctl", "clients", "-j"}));
    EXPECT_EQ(calls[3], (std::vector<std::string>{"gio", "launch", launcher.string()}));
    // Had a shell evaluated any of the three texts on the way, this file would exist.
    EXPECT_FALSE(fs::exists(marker));
}

// The call's own name replaces one already in the result, so "x" becomes "notes". A result that is
// not an object has no place for a name and comes back unchanged.
TEST(WithName, NamesObjectsOnly) {
    ToolCall call{.name = "notes", .arguments = Json::object()};
    EXPECT_EQ(with_name(call, Json{{"name", "x"}, {"ok", true}}), (Json{{"name", "notes"}, {"ok", true}}));
    EXPECT_EQ(with_name(call, Json::array({1})), Json::array({1}));
    EXPECT_EQ(with_name(call, Json("text")), Json("text"));
}

}  // namespace
}  // namespace kivo::execution
