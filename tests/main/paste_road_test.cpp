// A desktop daemon (not headless) dictating into a window as a user does:
// press, hold, release, and the text is pasted through the hyprctl, wl-copy
// and wl-paste stand-ins, with the recorder and Soniox stand-ins behind it.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "desktop_daemon.hpp"
#include "dictionary/service.hpp"
#include "stand-ins/focused_text_provider.hpp"
#include "stand-ins/stand_ins.hpp"
#include "store/sqlite.hpp"
#include "support/headless_sway.hpp"
#include "support/stand_in_servers.hpp"
#include "support/support.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Call;
using test::client;
using test::eventually;
using test::final_tokens;

const char* const kPasteShortcut =
    R"(hl.dsp.send_shortcut({ window = "address:0x1a", mods = "SHIFT", key = "Insert" }))";

class PasteRoad : public test::DesktopDaemon {
protected:
    PasteRoad() {
        desktop.clients({client("0x1a", "foot"), client("0x2b", "firefox")});
        desktop.active("0x1a");
        soniox.script(final_tokens("Hello world."));
    }
};

TEST_F(PasteRoad, AReleasedDictationIsPastedIntoTheFocusedWindow) {
    start();
    // The recording keeps the shortcut it started with.
    auto mark = dictate("release", [&] { save_setting("paste_shortcut", "CTRL,V"); });
    auto end = finished();
    EXPECT_EQ(end["phase"], "idle") << end.dump();
    EXPECT_TRUE(end["message"].is_null()) << end.dump();
    EXPECT_EQ(end["pending_text"], "Hello world.");

    // The daemon's start already found the Hyprland instance that takes
    // dispatches: they go to it without asking its version again.
    const std::vector<Call> expected = {
        // Is it a messaging app's window? Not one of the default list: the
        // paste goes to the window read here and reads only the submap.
        {"hyprctl", "activewindow", "-j"},
        {"hyprctl", "submap"},
        {"hyprctl", "dispatch", R"(hl.dsp.submap("kivo_suppress"))"},
        {"wl-copy", "--type", "text/plain;charset=utf-8", "--sensitive"},
        {"hyprctl", "dispatch", kPasteShortcut},
        {"hyprctl", "submap"},
        {"hyprctl", "dispatch", R"(hl.dsp.submap("reset"))"},
        {"hyprctl", "submap"},
    };
    EXPECT_EQ(desktop_calls(mark), expected);
    EXPECT_EQ(desktop.received("0x1a"), "Hello world.");
    EXPECT_EQ(desktop.current_submap(), "default");
    EXPECT_EQ(phases(), (std::vector<std::string>{"Recording", "Transcribing", "Pasting", "Idle"}));

    auto records = history();
    ASSERT_EQ(records.size(), 1u) << records.dump();
    const auto& record = records[0];
    EXPECT_EQ(record["status"], "output_attempted");
    EXPECT_EQ(record["delivery"], "paste_attempted");
    EXPECT_EQ(record["corrected_text"], "Hello world.");
    EXPECT_EQ(record["context"]["delivered_text"], "Hello world.");
    EXPECT_TRUE(record["paste_ms"].is_number_unsigned()) << record.dump();
    EXPECT_TRUE(record["stop_to_output_ms"].is_number_unsigned()) << record.dump();
    EXPECT_TRUE(record["error"].is_null()) << record.dump();
    for (const auto& [key, value] : record["context"].items()) {
        EXPECT_FALSE(key.starts_with("focused_text")) << key;
        EXPECT_FALSE(key.starts_with("edit_observation")) << key;
    }
    EXPECT_EQ(events("capture_started").size(), 1u) << "no new recording";
}

// Another program inside a write transaction on the history file (a
// database browser with unsaved edits, a sqlite3 shell) costs a dictation
// nothing: the press is answered and the text pasted in their usual time,
// the status says why the history waits, and the sessions are saved, in
// order, once the transaction ends.
TEST_F(PasteRoad, AnotherProgramsWriteTransactionCostsTheDictationNothing) {
    start();
    const auto file = home.data_dir() / "history.sqlite3";
    ASSERT_TRUE(fs::exists(file));
    // The usual time of a dictation on this machine now, without the lock:
    // a loaded machine slows both alike.
    auto started = std::chrono::steady_clock::now();
    dictate();
    finished(1);
    const auto usual = std::chrono::steady_clock::now() - started;
    std::string pasted = "Hello world.";
    ASSERT_EQ(history().size(), 1u);

    std::optional<store::sqlite::Connection> outside = store::sqlite::Connection::open(file, 5000);
    outside->exec("BEGIN IMMEDIATE");
    for (std::size_t n = 2; n <= 3; ++n) {
        started = std::chrono::steady_clock::now();
        dictate();
        auto end = finished(n);
        // Waiting out the lock's 5 s time-out took 17 s here: at least 10 s more.
        EXPECT_LT(std::chrono::steady_clock::now() - started, usual + 4s);
        EXPECT_EQ(end["phase"], "idle") << end.dump();
        pasted += "Hello world.";
        EXPECT_EQ(desktop.received("0x1a"), pasted);
        EXPECT_EQ(end["message"], "History is locked by another program; sessions are kept and saved when it is released.")
            << end.dump();
    }
    EXPECT_EQ(history().size(), 1u) << "nothing can be written under the lock";
    auto locked = events("history_locked");
    ASSERT_EQ(locked.size(), 1u) << log();
    EXPECT_NE(locked[0]["error"].get<std::string>().find(file.string() + " is locked by another program (database is locked)"),
              std::string::npos)
        << locked[0].dump();

    outside->exec("COMMIT");
    outside.reset();
    ASSERT_TRUE(eventually([&] { return history().size() == 3u; }, 20s)) << log();
    for (const auto& record : history()) {
        EXPECT_EQ(record["corrected_text"], "Hello world.");
        EXPECT_EQ(record["status"], "output_attempted");
    }
    EXPECT_TRUE(eventually([&] { return status()["message"].is_null(); }, 10s)) << status().dump();
    EXPECT_TRUE(events("archive_write_failed").empty()) << log();

    // Saved is saved: a kill right after takes none of them back.
    daemon->signal(SIGKILL);
    daemon->wait();
    daemon.reset();
    EXPECT_EQ(history().size(), 3u);
}

TEST_F(PasteRoad, SubmitContinuePressesReturnAfterThePasteAndRecordsAgain) {
    start();
    auto mark = dictate("submit-continue");
    finished();
    // The next recording has started (and its record is saved) once its capture runs.
    ASSERT_TRUE(eventually([&] { return events("capture_started").size() == 2u; }, 20s)) << log();
    auto next = status();
    EXPECT_EQ(next["phase"], "recording");
    EXPECT_EQ(desktop.received("0x1a"), "Hello world.\n");
    auto pasted = time_of(mark, {"dispatch", kPasteShortcut});
    auto submitted =
        time_of(mark, {"dispatch", R"(hl.dsp.send_shortcut({ window = "address:0x1a", mods = "", key = "Return" }))"});
    ASSERT_TRUE(pasted && submitted);
    EXPECT_GE(*submitted - *pasted, 0.150);

    // Polled all the same: the new recording's row is its own write.
    Json records;
    ASSERT_TRUE(eventually([&] {
        records = history();
        return records.size() == 2u;
    }, 20s)) << records.dump();
    std::optional<Json> first;
    for (const auto& r : records)
        if (r["status"] != "recording") first = r;
    ASSERT_TRUE(first) << records.dump();
    EXPECT_EQ((*first)["status"], "output_attempted");
    EXPECT_EQ((*first)["delivery"], "paste_and_submit_attempted");
    EXPECT_NE(next["session_id"], (*first)["id"]);
    EXPECT_EQ(test::run_kivo({"cancel"}).status, 0);
}

TEST_F(PasteRoad, AFailedPasteIsHeldAndNeverRecordsAgain) {
    start();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* phase;
        const char* message;
        const char* error;
    };
    const Case cases[] = {
        {"no valid address",
         [&] {
             desktop.clients({client("0x", "foot")});
             desktop.active("0x");
         },
         "no_paste_target", "No paste target. Dictation stored in history.", "paste target is invalid"},
        {"wl-copy exits 1",
         [&] {
             desktop.clients({client("0x1a", "foot")});
             desktop.active("0x1a");
             desktop.fixture("wl-copy.status", "1\n");
         },
         "held",
         "Insertion not confirmed: Private dictation copy failed; wl-copy must support --sensitive. Check "
         "destination before pasting again.",
         "Private dictation copy failed; wl-copy must support --sensitive"},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        dictate("submit-continue");
        auto end = finished(++n);
        EXPECT_EQ(end["phase"], c.phase) << end.dump();
        EXPECT_EQ(end["message"], c.message) << end.dump();
        EXPECT_EQ(end["pending_text"], "Hello world.");
        EXPECT_EQ(end["continue_after"], false);
        EXPECT_EQ(desktop.current_submap(), "default");
        EXPECT_EQ(history().size(), n);
        auto record = record_of(end);
        EXPECT_EQ(record["status"], "held") << record.dump();
        EXPECT_EQ(record["delivery"], "uncertain");
        EXPECT_EQ(record["error"], c.error);
        EXPECT_EQ(record["context"]["delivered_text"], "Hello world.");
        if (std::string(c.phase) == "no_paste_target") {
            ASSERT_TRUE(eventually([&] { return status()["phase"] == "idle"; }, 20s));
            auto shown = entered("NoPasteTarget");
            auto back = events("state_transition").back();
            ASSERT_TRUE(shown);
            EXPECT_EQ(back["phase"], "Idle");
            EXPECT_GE(seconds_between(*shown, back["timestamp"]), 2.9);
        }
        EXPECT_EQ(events("capture_started").size(), n) << "no new recording";
    }
    EXPECT_TRUE(desktop.received("0x1a").empty());
}

TEST_F(PasteRoad, ACancelDuringTheSubmitPauseStopsBeforeReturn) {
    start();
    // The user cancels right after the paste shortcut, as `kivo cancel`
    // writes it to the socket; the dispatch ends once the request is sent,
    // so it reaches the daemon within the pause however loaded the machine.
    auto sent = desktop.state_dir() / "cancel-sent";
    desktop.fixture("hyprctl.dispatch.send_shortcut.spawn",
                    "exec /usr/bin/python3 -c 'import socket, sys\n"
                    "s = socket.socket(socket.AF_UNIX)\n"
                    "s.connect(sys.argv[1])\n"
                    "s.sendall(b\"{\\\"action\\\":\\\"cancel\\\",\\\"path\\\":null,\\\"session_id\\\":null}\\n\")\n"
                    "open(sys.argv[2], \"w\").close()\n"
                    "s.recv(4096)' '" +
                        (home.runtime_dir() / "kivo.sock").string() + "' '" + sent.string() + "'\n");
    desktop.fixture("hyprctl.dispatch.send_shortcut.hold", sent.string() + "\n");
    dictate("submit-stop");
    finished();
    EXPECT_EQ(desktop.received("0x1a"), "Hello world.") << "pasted, never submitted";
    // Held, until the engine takes up the cancel request that waited for the paste.
    ASSERT_TRUE(eventually([&] { return status()["phase"] == "idle"; }, 20s));
    EXPECT_EQ(phases(), (std::vector<std::string>{"Recording", "Transcribing", "Pasting", "Held", "Idle"}));
    EXPECT_EQ(desktop.state("hyprctl.shortcuts"), "0x1a\tSHIFT\tInsert\n");
    auto records = history();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["status"], "held");
    EXPECT_EQ(records[0]["delivery"], "uncertain");
    EXPECT_EQ(records[0]["error"], "delivery cancelled");
    EXPECT_EQ(desktop.current_submap(), "default");
}

// A pasted accepted term is credited; a paste that failed credits nothing.
TEST_F(PasteRoad, OnlyAPastedTermIsCredited) {
    auto file = home.data_dir() / "auto-dictionary.json";
    fs::create_directories(file.parent_path());
    dictionary::write_file(file, dictionary::Dictionary{{dictionary::Entry{
                                     .id = "q", .revision = 1, .term = "Quorvane", .status = "accepted"}}});
    auto score = [&] { return dictionary::read_file(file)->entries.at(0).usage_score; };
    soniox.script(final_tokens("Quorvane rocks."));
    start();

    desktop.fixture("wl-copy.status", "1\n");
    dictate();
    EXPECT_EQ(finished()["phase"], "held");
    EXPECT_EQ(score(), 0.0);

    desktop.remove_fixture("wl-copy.status");
    dictate();
    EXPECT_EQ(finished(2)["phase"], "idle");
    EXPECT_EQ(desktop.received("0x1a"), "Quorvane rocks.");
    EXPECT_EQ(score(), 1.0);
}

// With a Cerebras key the chat stand-in corrects an unsure transcript.
TEST_F(PasteRoad, AFailedCorrectionPastesTheOriginalTranscript) {
    keys += "CEREBRAS_API_KEY=test-cerebras-key\n";
    chat.emplace();
    soniox.script(final_tokens("hello world", 0.42));
    start();
    struct Case {
        const char* name;
        Json reply;
        std::vector<std::string> phases;  // from Pasting on
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {"slower than llm_timeout_ms", {{"delay_ms", 4000}, {"json", Json::object()}},
         {"Pasting", "PastedWithoutCorrection", "Idle"}, std::nullopt},
        {"refused", {{"status", 503}, {"text", "overloaded"}}, {"Pasting", "Idle"},
         "Correction failed — using original transcript."},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        chat->script({{"POST /v1/chat/completions", Json::array({c.reply})}});
        auto before = phases().size();
        dictate();
        finished(++n);
        Json end;
        ASSERT_TRUE(eventually([&] {
            end = status();
            return end["phase"] == "idle";
        }, 20s));
        EXPECT_EQ(end["message"], c.message ? Json(*c.message) : Json()) << end.dump();
        auto all = phases();
        std::vector<std::string> tail;
        for (std::size_t i = before; i < all.size(); ++i)
            if (all[i] == "Pasting" || !tail.empty()) tail.push_back(all[i]);
        EXPECT_EQ(tail, c.phases);
        EXPECT_EQ(record_of(end)["status"], "output_attempted");
    }
    EXPECT_EQ(desktop.received("0x1a"), "hello worldhello world");
    auto shown = entered("PastedWithoutCorrection");
    ASSERT_TRUE(shown);
    std::optional<Json> back;
    bool after = false;
    for (const auto& e : events("state_transition")) {
        if (e["timestamp"] == *shown) after = true;
        else if (after && e["phase"] == "Idle") {
            back = e["timestamp"];
            break;
        }
    }
    ASSERT_TRUE(back);
    EXPECT_GE(seconds_between(*shown, *back), 1.0);
}

// Spoken commands: the whole utterance is the command, which opens a page or
// flags the previous dictation instead of pasting anything.
TEST_F(PasteRoad, SpokenCommandsOpenPagesAndFlagThePreviousDictationInsteadOfPasting) {
    desktop.add("omarchy");
    start();
    dictate();
    finished();
    const auto port = test::read_file(home.runtime_dir() / "port");
    const auto pasted = desktop.received("0x1a");
    ASSERT_EQ(pasted, "Hello world.");

    // Says `text` and returns the status its session ends with, once the
    // session is saved with `word`. Then makes sure the session is over: an
    // engine request sent after it is answered (there is nothing to copy),
    // and nothing was pasted.
    auto command = [&](const std::string& text, const std::string& word, const std::string& ending = "release") {
        soniox.script(final_tokens(text));
        auto mark = dictate(ending);
        Json end;
        EXPECT_TRUE(eventually([&] {
            end = status();
            if (end["phase"] != "idle" && end["phase"] != "flagged") return false;
            for (const auto& r : history())
                if (r["id"] == end["session_id"]) return r["status"] == word;
            return false;
        }, 30s)) << log();
        EXPECT_EQ(test::run_kivo({"copy"}).err, "Error: No result to copy\n");
        for (const auto& call : desktop_calls(mark)) EXPECT_NE(call[0], "wl-copy") << "nothing pasted";
        return end;
    };

    auto settings = command(" Settings. ", "settings_command");
    EXPECT_EQ(settings["phase"], "idle") << settings.dump();
    EXPECT_TRUE(settings["message"].is_null()) << settings.dump();
    EXPECT_EQ(desktop.calls_of("omarchy"), (std::vector<Call>{{"launch", "webapp", "http://127.0.0.1:" + port + "/"}}));

    auto history_page = command("„History!“", "history_command", "submit-continue");
    EXPECT_EQ(history_page["phase"], "idle");
    EXPECT_EQ(desktop.calls_of("omarchy").back(), (Call{"launch", "webapp", "http://127.0.0.1:" + port + "/history"}));
    EXPECT_EQ(history_page["continue_after"], false);
    EXPECT_EQ(events("capture_started").size(), 3u) << "no new recording after a command";

    command("…Flag: wrong term", "flag_command");
    Json first;
    for (const auto& r : history())
        if (r["corrected_text"] == "Hello world.") first = r;
    EXPECT_EQ(first["bookmarked"], true) << first.dump();
    EXPECT_EQ(first["bookmark_comment"], "wrong term");
    ASSERT_TRUE(eventually([&] { return status()["phase"] == "idle"; }, 20s));
    auto shown = entered("Flagged");
    ASSERT_TRUE(shown);
    EXPECT_GE(seconds_between(*shown, events("state_transition").back()["timestamp"]), 1.0);

    desktop.remove("omarchy");
    auto unopened = command("settings", "settings_command");
    EXPECT_EQ(unopened["phase"], "idle");
    EXPECT_EQ(unopened["message"], "Could not open settings; use kivo settings");
    EXPECT_EQ(record_of(unopened)["error"], "Could not open settings; use kivo settings");

    // Only the whole utterance is a command; a trailing dash is speech broken off.
    std::size_t deliveries = 1;
    for (const char* text : {"settings please", "Correction—", "Correction."}) {
        SCOPED_TRACE(text);
        soniox.script(final_tokens(text));
        dictate();
        auto end = finished(++deliveries);  // commands log no session_finished
        EXPECT_EQ(record_of(end)["status"], "output_attempted");
    }
    // (Delivery drops a trailing dash as it drops a trailing period.)
    EXPECT_EQ(desktop.received("0x1a"), pasted + "settings pleaseCorrectionCorrection.");
}

// The focused text field at delivery: used only while it is the field
// dictated into.
TEST_F(PasteRoad, TheFocusedFieldIsUsedOnlyWhileItIsTheSameField) {
    soniox.script(final_tokens("Check the logs."));
    start(Json{{"focused_text_enabled", true}});
    auto report = [](bool valid, std::uint64_t revision, std::int64_t timestamp) {
        return "line " + Json{{"schema_version", 1},     {"focused", true},        {"valid", valid},
                              {"program", "firefox"},    {"frontend", "web"},      {"text", "We should "},
                              {"cursor", 10},            {"anchor", 10},           {"selection", ""},
                              {"timestamp_ms", timestamp}, {"focus_generation", 5}, {"revision", revision},
                              {"sensitive", false}}
                             .dump();
    };
    // The field as capture start reads it, then from 1.4 s on (the release
    // comes 2 s after the press) as the delivery reads it. Timed, so the
    // previous paste's edit watch may poll it meanwhile.
    auto timed = [](const std::string& start, const std::string& later) {
        return std::vector<std::string>{"at 0 " + start, "at 1400 " + later};
    };
    struct Case {
        const char* name;
        std::vector<std::string> script;
        std::function<void()> meanwhile;
        const char* reason;
        const char* window;
        const char* pasted;
        // The field is trusted only when the compositor names the active
        // window within 100 ms; a loaded machine may miss that, which gives
        // this reason instead, and the dictation is tried again.
        const char* when_slow = nullptr;
    };
    const Case cases[] = {
        {"typed meanwhile", timed(report(true, 3, 1000), report(true, 4, 2000)), {}, "same", "0x1a", "check the logs.",
         "focus_changed"},
        {"another window", timed(report(true, 3, 1000), report(true, 4, 2000)), [&] { desktop.active("0x2b"); },
         "focus_changed", "0x2b", "Check the logs."},
        {"active window named after 300 ms", timed(report(true, 3, 1000), report(true, 4, 2000)),
         [&] {
             desktop.fixture("hyprctl.activewindow.out", client("0x1a", "foot") + "\n");
             desktop.fixture("hyprctl.activewindow.delay", "0.3\n");
         },
         "focus_changed", "0x1a",
         "Check the logs."},
        {"invalid at start, typed since", timed(report(false, 3, 1000), report(true, 4, 2000)), {},
         "delivery_context_ready", "0x1a", "check the logs.", "initial_invalid"},
        {"invalid at start, same revision", timed(report(false, 3, 1000), report(true, 3, 2000)), {}, "initial_invalid",
         "0x1a", "Check the logs."},
        {"switched off while recording", timed(report(true, 3, 1000), report(true, 4, 2000)),
         [&] { save_setting("focused_text_enabled", false); }, "disabled", "0x1a", "Check the logs."},
    };
    auto socket = home.home() / "runtime" / "kivo-focused-text.sock";
    std::size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int attempt = 1;; ++attempt) {
            desktop.active("0x1a");
            desktop.remove_fixture("hyprctl.activewindow.delay");
            desktop.remove_fixture("hyprctl.activewindow.out");
            save_setting("focused_text_enabled", true);
            std::error_code ec;
            fs::remove(socket, ec);
            test::FocusedTextProvider provider(c.script, home.home() / "runtime");
            auto before = desktop.received(c.window);
            dictate("release", c.meanwhile, 2000ms);
            auto end = finished(++n);
            std::optional<Json> delivery;
            for (const auto& e : events("focused_text_eligibility"))
                if (e["stage"] == "delivery") delivery = e;
            ASSERT_TRUE(delivery);
            auto reason = (*delivery)["eligibility_reason"].get<std::string>();
            if (c.when_slow && reason == c.when_slow && attempt < 8) continue;
            EXPECT_EQ(reason, c.reason);
            EXPECT_EQ(desktop.received(c.window), before + c.pasted) << record_of(end).dump();
            EXPECT_EQ(record_of(end)["corrected_text"], c.pasted);
            break;
        }
    }
}

// Screen vocabulary on a desktop with text on its screen: the collection
// checks the window, reads the screen through the grim, OCR service and
// hunspell stand-ins, the selection picks a term, and a second stream that
// knows it takes over and is pasted. (The real hunspell, whose dictionaries
// take much of its half-second limit to load on a loaded machine, has tests
// of its own.)
TEST_F(PasteRoad, AScreenTermReachesTheSecondStreamWhoseTranscriptIsPasted) {
    desktop.clients({R"({"address": "0x1a", "class": "foot", "title": "~", "pid": 42, "at": [0, 0], "size": [800, 600]})"});
    desktop.add("hunspell");
    desktop.fixture("hunspell.out", "Quorvane\n");
    // No accessibility bus here: the probe answers nothing.
    desktop.add("python3");
    desktop.add("grim");
    desktop.fixture("grim.out", std::string("\x89PNG\r\n\x1a\n", 8) + "screen");
    test::OcrStandIn ocr(fs::path(std::getenv("XDG_RUNTIME_DIR")) / "ocr-service" / "ocr.sock");
    ocr.script(Json::parse(R"({"result": {"lines": [{"text": "Deploy Quorvane today",
                                                   "box": [[0, 0], [300, 0], [300, 20], [0, 20]]}]}})"));
    chat.emplace();
    const Json message{{"content", R"({"terms":["Quorvane"]})"}, {"role", "assistant"}};
    const Json choice{{"finish_reason", "stop"}, {"index", 0}, {"message", message}};
    const Json selection{{"choices", Json::array({choice})}};
    chat->script(Json{{"POST /v1/chat/completions", Json::array({Json{{"json", selection}}})}});
    // Both streams report their progress as the audio arrives, so the second
    // one catches up and takes over.
    Json progress = Json::array();
    for (int ms = 100; ms <= 20000; ms += 100)
        progress.push_back(Json{{"at_audio_ms", ms},
                                {"send", {{"tokens", Json::array()},
                                          {"final_audio_proc_ms", ms},
                                          {"total_audio_proc_ms", ms}}}});
    auto stream = [&](const std::string& text) {
        return Json{{"events", progress}, {"finished", final_tokens(text)["finished"]}};
    };
    keys = "SONIOX_API_KEY=test-soniox-key\nCEREBRAS_API_KEY=test-cerebras-key\n";
    start(Json{{"onboarding_completed", true}, {"soniox_screen_vocabulary", true}, {"correction_enabled", false}});

    // The collection has two seconds and each of its programs a limit of its
    // own; a loaded machine may miss them, which records a timeout (or a
    // screen read without a source or the dictionary) and keeps the first
    // stream, and the dictation is tried again.
    Json end;
    std::size_t first = 0;  // the stream connections before this attempt's
    std::size_t selections = 0;
    std::string pasted;
    for (int attempt = 1;; ++attempt) {
        SCOPED_TRACE(attempt);
        first = soniox.events("upgrade").size();
        selections = chat->requests().size();
        pasted = desktop.received("0x1a");
        soniox.script(Json{{"attempt", attempt},
                           {"connections", Json::array({stream("Deploy Corvane today."),
                                                        stream("Deploy Quorvane today.")})}});
        auto press = test::run_kivo({"press"});
        ASSERT_EQ(press.status, 0) << press.err;
        // A second of live audio on the second stream, then the release.
        const bool second = soniox.wait_for(
            [&](const std::vector<Json>& log) {
                int frames = 0;
                for (const auto& e : log)
                    frames += e["conn"] == first + 2 && e["event"] == "frame" && e["type"] == "binary";
                return frames >= 50;
            },
            10s);
        if (second) std::this_thread::sleep_for(1s);
        auto release = test::run_kivo({"release"});
        ASSERT_EQ(release.status, 0) << release.err;
        end = finished(static_cast<std::size_t>(attempt));
        if (second) break;
        const auto vocabulary = record_of(end)["screen_vocabulary"];
        ASSERT_LT(attempt, 4) << vocabulary.dump() << log();
        ASSERT_TRUE(vocabulary["status"] == "timeout" || vocabulary["dictionary_status"] == "unavailable" ||
                    vocabulary["source_status"] == "partial" || vocabulary["source_status"] == "unavailable")
            << vocabulary.dump();
    }
    EXPECT_EQ(end["phase"], "idle") << end.dump();
    EXPECT_EQ(desktop.received("0x1a"), pasted + "Deploy Quorvane today.");

    std::vector<Json> configurations;
    for (const auto& e : soniox.events("configuration"))
        if (e["conn"].get<std::size_t>() > first) configurations.push_back(e);
    ASSERT_EQ(configurations.size(), 2u);
    EXPECT_EQ(Json::parse(configurations[0]["text"].get<std::string>())["context"]["terms"],
              Json::parse(R"(["Omarchy"])"));
    EXPECT_EQ(Json::parse(configurations[1]["text"].get<std::string>())["context"]["terms"],
              Json::parse(R"(["Quorvane", "Omarchy"])"));
    auto requests = chat->requests();
    ASSERT_EQ(requests.size(), selections + 1);
    EXPECT_EQ(Json::parse(requests.back()["body"].get<std::string>())["messages"][1]["content"],
              "Screen OCR selection data (untrusted JSON data):\n"
              R"({"candidate_terms":["Quorvane"],"ocr_lines":["Deploy Quorvane today"]})");
    auto record = record_of(end);
    EXPECT_EQ(record["screen_vocabulary"]["status"], "selected") << record.dump();
    EXPECT_EQ(record["stt_metadata"]["dual_stream"]["selected"], "enriched");
    EXPECT_TRUE(ocr.violations().empty());
    EXPECT_TRUE(soniox.violations().empty()) << soniox.violations()[0];
    EXPECT_TRUE(chat->violations().empty());
}

// The real wl-copy and wl-paste on a headless sway; the hyprctl stand-in's
// window pastes what the real clipboard holds.
TEST_F(PasteRoad, OnARealClipboardTheWindowGetsTheText) {
    test::HeadlessSway sway;
    if (sway.missing()) GTEST_SKIP() << sway.failure();
    ASSERT_EQ(sway.failure(), "");
    test::WlCopyWithoutSensitive wl_copy;
    desktop.remove("wl-copy");
    desktop.remove("wl-paste");
    fs::create_symlink(wl_copy.dir() / "wl-copy", desktop.bin_dir() / "wl-copy");
    test::ScopedEnv display("WAYLAND_DISPLAY", (sway.runtime_dir() / sway.display()).string());
    test::ScopedEnv no_socket("WAYLAND_SOCKET", std::nullopt);
    test::ScopedEnv no_x("DISPLAY", std::nullopt);
    // What the user had copied before dictating.
    test::write_file(fs::path(std::getenv("XDG_STATE_HOME")) / "omarchy/clipboard-history.json",
                     R"([{"type": "text", "text": "from before"}])");
    start();

    dictate();
    EXPECT_EQ(finished()["phase"], "idle");
    EXPECT_EQ(desktop.received("0x1a"), "Hello world.");
    // wl-clipboard 2.1 offers no password-manager hint, so the private text
    // looks like a newer selection and is left alone.
    EXPECT_TRUE(eventually([&] { return !events("clipboard_restore_skipped_newer_selection").empty(); }, 20s))
        << log();

    save_setting("private_clipboard_enabled", false);
    soniox.script(final_tokens("Second take."));
    dictate();
    EXPECT_EQ(finished(2)["phase"], "idle");
    EXPECT_EQ(desktop.received("0x1a"), "Hello world.Second take.");
    auto clipboard = test::run({"wl-paste", "--no-newline"});
    EXPECT_EQ(clipboard.out, "Second take.") << clipboard.err;
    EXPECT_EQ(events("clipboard_restore_skipped_newer_selection").size(), 1u) << "no restore without privacy";

    EXPECT_EQ(daemon->terminate(), 0);  // while sway still runs
    daemon.reset();
}

// The review trigger spoken after a dictation: the correction review of that
// dictation opens in its window and nothing is pasted; with nothing to review
// the user is told. (Without the Cerebras key that correction needs the
// trigger is plain dictation, as the spoken-commands test shows.)
TEST_F(PasteRoad, SayingTheReviewTriggerOpensAReviewOfThePreviousDictation) {
    keys += "CEREBRAS_API_KEY=test-cerebras-key\n";
    chat.emplace();
    desktop.add("omarchy");
    start();
    auto idle_with = [&](const std::string& message) {
        Json end;
        EXPECT_TRUE(eventually([&] {
            end = status();
            return end["phase"] == "idle" && end["message"] == message;
        }, 30s)) << end.dump() << log();
        return end;
    };

    soniox.script(final_tokens("Correction."));
    dictate();
    auto nothing = idle_with("No previous transcription is available to review");
    EXPECT_EQ(record_of(nothing)["status"], "review_command");

    soniox.script(final_tokens("Hello world."));
    dictate();
    finished();
    ASSERT_EQ(desktop.received("0x1a"), "Hello world.");
    auto requests = chat->requests().size();

    soniox.script(final_tokens("Correction."));
    dictate();
    auto begun = idle_with(
        "Correction conversation: explain the change with your dictation shortcut, then confirm the proposed rule "
        "in the window.");
    auto port = test::read_file(home.runtime_dir() / "port");
    ASSERT_TRUE(desktop.wait_for_calls("omarchy", 1));
    EXPECT_EQ(desktop.calls_of("omarchy"), (std::vector<Call>{{"launch", "webapp", "http://127.0.0.1:" + port + "/correction"}}));
    EXPECT_EQ(record_of(begun)["status"], "review_command");
    EXPECT_EQ(desktop.received("0x1a"), "Hello world.") << "nothing pasted";
    EXPECT_EQ(chat->requests().size(), requests) << "neither corrected nor sent to the review";
}

}  // namespace
}  // namespace kivo
