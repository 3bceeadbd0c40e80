// A desktop daemon carrying out a spoken instruction as a user gives it:
// `kivo execute-start`, "open Zentmail." spoken to the Soniox stand-in, the
// chat stand-in correcting it and then planning, Zentmail launched through
// the hyprctl and gio stand-ins; an extension's undo from the command line,
// and a cancel while an extension still runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "desktop_daemon.hpp"
#include "support/support.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::final_tokens;
using namespace std::chrono_literals;

// The chat completions format carries arguments as a string holding JSON, hence the dump. The id
// is fixed, which suffices because each plan here has one call.
Json tool_call(const char* name, const Json& arguments) {
    return Json{{"id", "call_1"}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments.dump()}}}};
}
// The summary travels as the message content and turns up later as the message of the execution
// feedback.
Json planned(const char* summary, const Json& calls) {
    return Json{{"choices", Json::array({Json{{"finish_reason", "tool_calls"},
                                              {"index", 0},
                                              {"message", {{"content", summary}, {"role", "assistant"}, {"tool_calls", calls}}}}})}};
}

// Whether process `pid` still runs (a zombie nobody reaped counts as gone).
bool running(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The command name stands in parentheses and may itself contain spaces or a closing one, so
    // the last one is sought. In "42 (a) b) S 1" the state is the S two characters after it.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

class VoiceAction : public test::DesktopDaemon {
protected:
    VoiceAction() : DesktopDaemon({"hyprctl", "wl-copy", "wl-paste", "pw-record", "gio", "omarchy"}) {
        zentmail = home.home() / "data" / "applications" / "zentmail.desktop";
        test::write_file(zentmail, "[Desktop Entry]\nType=Application\nName=Zentmail\nStartupWMClass=Zentmail\n");
        desktop.add_as("extension", "zentctl");
        test::write_file(home.config_dir() / "tools.d" / "zentctl.json",
                         R"({"name": "zentctl", "description": "File a task", "argv": ["zentctl"], "stdin_json": true,
                             "parameters": {"type": "object", "additionalProperties": false,
                             "properties": {"title": {"type": "string"}}}})");
        keys += "CEREBRAS_API_KEY=test-cerebras-key\n";
        chat.emplace();
    }
    // `spoken` corrected as it is and then planned as `plan`.
    void script(const std::string& spoken, const Json& plan) {
        soniox.script(final_tokens(spoken));
        // The two answers are served in order: the first completion request is the correction,
        // which returns the spoken text unchanged, and the second is the planning.
        chat->script({{"POST /v1/chat/completions",
                       Json::array({{{"json", test::ChatStandIn::completion(spoken)}}, {{"json", plan}}})}});
    }
    // `kivo execute-start`, a second of speech, `kivo stop`.
    void instruct() {
        auto started = test::run_kivo({"execute-start"});
        EXPECT_EQ(started.status, 0) << started.err;
        // The command's return doesn't mean that recording has begun, so the phase is polled
        // before the second of speech is counted.
        EXPECT_TRUE(eventually([&] { return status()["phase"] == "recording"; }, 20s)) << log();
        std::this_thread::sleep_for(1s);
        auto stopped = test::run_kivo({"stop"});
        EXPECT_EQ(stopped.out, "{\"ok\":true}\n") << stopped.err;
    }
    // Uses EXPECT because ASSERT can't be used in a function that returns a value; after a
    // time-out the caller goes on with whatever status there is. The status returned is read anew,
    // so the phase waited for must be one that lasts.
    Json shown(const char* phase) {
        EXPECT_TRUE(eventually([&] { return status()["phase"] == phase; }, 30s)) << status().dump() << log();
        return status();
    }

    fs::path zentmail;
};

TEST_F(VoiceAction, OpenZentmailRunsAndLeavesItsCard) {
    start();
    // The plan names the app by its desktop file's name; the launch checked below must carry the
    // full path of that file.
    script("open Zentmail.",
           planned("Opening Zentmail.", Json::array({tool_call("launch_app", {{"app_id", "zentmail.desktop"}})})));
    instruct();
    auto end = shown("execution_done");
    EXPECT_EQ(end["message"], "Execution finished. Details are in History.");
    EXPECT_EQ(end["execution_feedback"],
              (Json{{"busy", false}, {"discussion_available", false}, {"failed", false},
                    {"message", "Opening Zentmail."}, {"open_available", false}, {"title", "Action completed"},
                    {"undo_available", false}}));
    // The local variable hides the method of the same name, hence this->. The loop checks that
    // each phase occurred, not their order.
    auto phases = this->phases();
    for (const char* p : {"Recording", "Transcribing", "Correcting", "Planning", "Executing", "ExecutionDone"})
        EXPECT_NE(std::find(phases.begin(), phases.end(), p), phases.end()) << p;
    // Compares the whole list, so a second launch would fail too.
    EXPECT_EQ(desktop.calls_of("gio"), (std::vector<test::Call>{{"launch", zentmail.string()}}));
    auto hyprctl = desktop.calls_of("hyprctl");
    EXPECT_NE(std::find(hyprctl.begin(), hyprctl.end(), test::Call{"clients", "-j"}), hyprctl.end());
    EXPECT_EQ(desktop.current_submap(), "default");

    auto record = record_of(end);
    EXPECT_EQ(record["status"], "execution_done");
    EXPECT_EQ(record["delivery"], "execution_attempted");
    EXPECT_EQ(record["corrected_text"], "open Zentmail.");
    for (const char* key : {"catalog_snapshot", "request", "response"})
        EXPECT_TRUE(record["execution_plan"].contains(key)) << key;
    EXPECT_EQ(record["execution_result"]["ok"], true);
    // An unsigned number rules out null, a negative value and a fraction.
    EXPECT_TRUE(record["stop_to_ready_ms"].is_number_unsigned()) << record.dump();
    EXPECT_TRUE(record["stop_to_output_ms"].is_number_unsigned()) << record.dump();
    // The text after << is evaluated only on failure, so front() isn't called on an empty list.
    EXPECT_TRUE(chat->violations().empty()) << chat->violations().front();
}

TEST_F(VoiceAction, AnExtensionsResultIsUndoneFromTheCommandLine) {
    start();
    // The "undo" value in the extension's feedback is what makes undo_available true below.
    desktop.fixture("zentctl.out", R"({"ok":true,"feedback":{"title":"Filed","undo":{"id":7},"open":{"k":1}}})");
    script("file a task to call Ana",
           planned("Filing the task.", Json::array({tool_call("zentctl", {{"title", "Call Ana"}})})));
    instruct();
    auto end = shown("execution_done");
    EXPECT_EQ(end["execution_feedback"]["undo_available"], true);
    const std::string id = end["session_id"];

    desktop.fixture("zentctl.undo.out", R"({"ok":true})");
    auto undo = test::run_kivo({"execution-undo", id});
    EXPECT_EQ(undo.out, "{\"ok\":true}\n") << undo.err;
    // The command's ok comes when the undo is accepted, not when it is done, so the outcome is
    // polled.
    ASSERT_TRUE(eventually([&] { return status()["message"] == "Action undone."; }, 30s)) << status().dump();
    EXPECT_EQ(record_of(status())["execution_result"]["undo"]["ok"], true);
    // An undo can be attempted once: the same session id is now refused.
    auto again = test::run_kivo({"execution-undo", id});
    EXPECT_NE(again.err.find("Undo is unavailable or was already attempted"), std::string::npos) << again.err;
}

TEST_F(VoiceAction, ACancelEndsAnExtensionThatStillRuns) {
    start();
    desktop.fixture("zentctl.out", R"({"ok":true})");
    desktop.fixture("zentctl.hold", "30");
    desktop.fixture("zentctl.background", "30");
    script("file a task to call Ana",
           planned("Filing the task.", Json::array({tool_call("zentctl", {{"title", "Call Ana"}})})));
    instruct();
    // The pid file shows that the extension has started; cancelling sooner could hit the planning
    // instead.
    ASSERT_TRUE(eventually([&] { return fs::exists(desktop.state_dir() / "zentctl.background.pid"); }, 30s)) << log();
    auto cancelled = test::run_kivo({"cancel"});
    EXPECT_EQ(cancelled.out, "{\"ok\":true}\n") << cancelled.err;
    // Read once without polling: by the time cancel has answered, the phase must already be idle.
    auto end = status();
    EXPECT_EQ(end["phase"], "idle");
    auto records = history();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["status"], "cancelled");
    EXPECT_EQ(records[0]["error"],
              "Execution cancelled; actions may already have run. Inspect the machine before trying again.");
    // The extension's process group is gone with it.
    const std::string child = desktop.state("zentctl.background.pid");
    // The signal may take a moment to end the child, so this polls. A killed child that nobody has
    // reaped still has its /proc entry, which running() counts as gone.
    EXPECT_TRUE(eventually([&] { return !running(std::stoi(child)); }, 5s)) << child;
}

}  // namespace
}  // namespace kivo
