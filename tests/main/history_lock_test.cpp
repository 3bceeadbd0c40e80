// Another program inside a write transaction on the history file (a database
// browser with unsaved edits, a sqlite3 shell after BEGIN) while the user
// goes on as usual on a desktop daemon: whatever the user does meanwhile,
// once the transaction ends every dictation the user was not told was lost
// is in the file, and the double tap and copy-last offer the newest one.

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/paths.hpp"
#include "config/settings.hpp"
#include "core/json.hpp"
#include "core/timefmt.hpp"
#include "core/unix_socket.hpp"
#include "socket_request.hpp"
#include "desktop_daemon.hpp"
#include "store/session_record.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::client;
using test::eventually;
using test::final_tokens;

const char* const kLocked = "History is locked by another program; sessions are kept and saved when it is released.";

class HistoryUnderLock : public test::DesktopDaemon {
protected:
    HistoryUnderLock() {
        desktop.clients({client("0x1a", "foot")});
        desktop.active("0x1a");
    }
    void TearDown() override {
        if (outside) unlock();
        test::DesktopDaemon::TearDown();
    }

    fs::path file() const { return home.data_dir() / "history.sqlite3"; }
    void lock() {
        outside.emplace(store::sqlite::Connection::open(file(), 5000));
        outside->exec("BEGIN IMMEDIATE");
    }
    void unlock() {
        outside->exec("COMMIT");
        outside.reset();
    }

    // Dictates `text` and waits for its session to end; its id.
    std::string say(const std::string& text) {
        soniox.script(final_tokens(text));
        dictate();
        auto end = finished(++finished_here);
        EXPECT_EQ(end["phase"], "idle") << end.dump();
        return end["session_id"].get<std::string>();
    }
    // The daemon's stop as systemd asks for it; what it logged is kept.
    void stop(int sig = SIGTERM) {
        daemon->signal(sig);
        EXPECT_EQ(daemon->wait(15s), sig == SIGTERM ? 0 : 128 + sig) << log();
        daemon.reset();
        earlier_logs += log();
        finished_here = 0;
    }
    // A new daemon, up once its warm recorder is (a killed one left its port
    // file behind).
    void restart() {
        std::error_code ec;
        fs::remove(home.runtime_dir() / "port", ec);
        const auto recorders = desktop.calls_of("pw-record").size();
        start();
        ASSERT_TRUE(desktop.wait_for_calls("pw-record", recorders + 1)) << log();
    }
    // The ids a stop named as not saved, in this run and the ones before.
    std::set<std::string> dropped() const {
        std::set<std::string> ids;
        std::istringstream lines(earlier_logs + log());
        for (std::string line; std::getline(lines, line);) {
            if (line.find("\"unsaved_session_dropped\"") == std::string::npos) continue;
            auto parsed = Json::parse(line, nullptr, false);
            if (!parsed.is_discarded()) ids.insert(parsed["fields"]["session_id"].get<std::string>());
        }
        return ids;
    }

    Json send(const std::string& action) {
        auto run = test::run_kivo({action});
        if (run.status != 0) return Json{{"exit", run.status}, {"err", run.err}};
        return Json::parse(run.out);
    }
    UniqueFd post(const std::string& action) { return test::post_request(home.runtime_dir() / "kivo.sock", action); }
    static Json reply(const UniqueFd& fd) { return test::read_reply(fd); }
    // Press, 0.2 s, release, 0.1 s, press: the window's text grows by what
    // was pasted again.
    std::string double_tap() {
        const auto before = desktop.received("0x1a");
        auto press = post("press");
        std::this_thread::sleep_for(200ms);
        auto release = post("release");
        std::this_thread::sleep_for(100ms);
        auto again = post("press");
        const Json ok{{"ok", true}};
        EXPECT_EQ(reply(press), ok);
        EXPECT_EQ(reply(release), ok);
        EXPECT_EQ(reply(again), ok) << log();
        auto after = desktop.received("0x1a");
        return after.substr(std::min(before.size(), after.size()));
    }
    std::string copy_last() {
        EXPECT_EQ(send("copy-last-transcription"), (Json{{"ok", true}})) << log();
        return desktop.clipboard();
    }
    std::vector<std::string> recent() {
        auto answer = send("recent-dictations");
        std::vector<std::string> previews;
        for (const auto& d : answer.value("dictations", Json::array())) previews.push_back(d["preview"]);
        EXPECT_EQ(answer["ok"], true) << answer.dump();
        return previews;
    }
    // The ids in the file with their text.
    std::map<std::string, std::string> stored() {
        std::map<std::string, std::string> out;
        for (const auto& r : history())
            if (r["corrected_text"].is_string()) out[r["id"]] = r["corrected_text"];
        return out;
    }
    // Every dictation not named as dropped is in the file, with its text.
    void expect_all_kept(const std::vector<std::pair<std::string, std::string>>& said,
                         const std::set<std::string>& lost_untold = {}) {
        auto told = dropped();
        std::map<std::string, std::string> expected;
        for (const auto& [id, text] : said)
            if (!told.contains(id) && !lost_untold.contains(id)) expected[id] = text;
        std::map<std::string, std::string> found;
        EXPECT_TRUE(eventually([&] {
            found = stored();
            for (const auto& [id, text] : expected)
                if (!found.contains(id) || found[id] != text) return false;
            return true;
        }, 20s)) << "expected " << Json(expected).dump() << "\nfound " << Json(found).dump() << "\n" << log();
    }

    std::optional<store::sqlite::Connection> outside;
    std::size_t finished_here = 0;  // sessions finished in this run of the daemon
    std::string earlier_logs;
};

enum class Step { Nothing, List, DoubleTap, CopyLast, Dictate, Restart, Stop, Kill };

struct ActionCase {
    const char* name;
    Step step;
};

class Actions : public HistoryUnderLock, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(Actions, EveryDictationNotToldLostIsSavedAndOfferedAgainOnceTheLockGoes) {
    const auto step = GetParam().step;
    restart();
    std::vector<std::pair<std::string, std::string>> said;
    said.emplace_back(say("First one."), "First one.");
    lock();
    said.emplace_back(say("Second one."), "Second one.");
    EXPECT_EQ(desktop.received("0x1a"), "First one.Second one.");
    EXPECT_EQ(status()["message"], kLocked);

    std::set<std::string> lost_untold;
    std::string newest = "Second one.";
    switch (step) {
        case Step::Nothing:
            break;
        case Step::List:
            EXPECT_EQ(recent(), (std::vector<std::string>{"Second one.", "First one."}));
            break;
        case Step::DoubleTap: {
            const auto started = std::chrono::steady_clock::now();
            EXPECT_EQ(double_tap(), "Second one.");
            // Each of the lock's 5 s waits it once met took twice as long.
            EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
            break;
        }
        case Step::CopyLast:
            // Never the current session: the one before, still waiting.
            said.emplace_back(say("Third one."), "Third one.");
            newest = "Third one.";
            EXPECT_EQ(copy_last(), "Second one.");
            break;
        case Step::Dictate:
            said.emplace_back(say("Third one."), "Third one.");
            newest = "Third one.";
            break;
        case Step::Restart:
            stop();
            EXPECT_EQ(dropped(), (std::set<std::string>{said[1].first})) << earlier_logs;
            restart();  // under the lock
            EXPECT_EQ(status()["message"], kLocked);
            said.emplace_back(say("Third one."), "Third one.");
            newest = "Third one.";
            break;
        case Step::Stop:
            stop();
            EXPECT_EQ(dropped(), (std::set<std::string>{said[1].first})) << earlier_logs;
            newest = "First one.";
            break;
        case Step::Kill:
            // Nothing can be named: the README says the waiting ones are lost.
            stop(SIGKILL);
            lost_untold.insert(said[1].first);
            newest = "First one.";
            break;
    }
    if (step != Step::Stop && step != Step::Restart) EXPECT_TRUE(dropped().empty()) << log();

    unlock();
    expect_all_kept(said, lost_untold);
    if (!daemon) restart();
    EXPECT_TRUE(eventually([&] { return status()["message"].is_null(); }, 20s)) << status().dump();
    EXPECT_EQ(recent().front(), newest);
    EXPECT_EQ(double_tap(), newest);
    // The double tap left no current session to pass over.
    EXPECT_EQ(copy_last(), newest);
    if (step == Step::DoubleTap) {
        // The paste again under the lock was recorded under its dictation.
        for (const auto& r : history())
            if (r["id"] == said[1].first) EXPECT_EQ(r["context"]["redeliveries"].size(), 2u) << r.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Actions,
                         ::testing::Values(ActionCase{"nothing", Step::Nothing}, ActionCase{"tray_list", Step::List},
                                           ActionCase{"double_tap", Step::DoubleTap},
                                           ActionCase{"copy_last", Step::CopyLast},
                                           ActionCase{"another_dictation", Step::Dictate},
                                           ActionCase{"restart", Step::Restart}, ActionCase{"stop", Step::Stop},
                                           ActionCase{"kill", Step::Kill}),
                         [](const auto& info) { return std::string(info.param.name); });

// A start while the lock is held (after a crash, a restart of the unit):
// Kivo starts at once, dictates and pastes, says what waits, and once the
// lock goes marks the sessions the last run left in progress interrupted and
// saves the new ones.
TEST_F(HistoryUnderLock, KivoStartsDictatesAndPastesWhileAnotherProgramHoldsTheLock) {
    auto paths = config::Paths::discover();
    auto settings = config::Settings::defaults();
    auto left = store::SessionRecord::create("left-recording", settings, Json::object());
    left.created_at = format_rfc3339(std::chrono::system_clock::now() - 2min);
    left.status = "recording";
    store::save_session_record(paths, left, std::nullopt, 1000, false);
    auto before = store::SessionRecord::create("before", settings, Json::object());
    before.created_at = format_rfc3339(std::chrono::system_clock::now() - 1min);
    before.status = "output_attempted";
    before.raw_text = "Before.";
    before.corrected_text = "Before.";
    store::save_session_record(paths, before, std::nullopt, 1000, false);

    lock();
    restart();
    EXPECT_EQ(events("history_recovery_deferred").size(), 1u) << log();
    EXPECT_EQ(status()["message"], kLocked);
    EXPECT_EQ(recent(), (std::vector<std::string>{"Before."}));
    auto id = say("Under the lock.");
    EXPECT_EQ(desktop.received("0x1a"), "Under the lock.");
    EXPECT_EQ(status()["message"], kLocked);
    EXPECT_EQ(recent(), (std::vector<std::string>{"Under the lock.", "Before."}));
    EXPECT_EQ(copy_last(), "Before.") << "never the current session";
    EXPECT_EQ(double_tap(), "Under the lock.");
    EXPECT_EQ(copy_last(), "Under the lock.");

    unlock();
    expect_all_kept({{id, "Under the lock."}});
    EXPECT_TRUE(eventually([&] { return events("history_recovery_finished").size() == 1u; }, 20s)) << log();
    for (const auto& r : history())
        if (r["id"] == "left-recording") EXPECT_EQ(r["status"], "interrupted") << r.dump();
    EXPECT_TRUE(eventually([&] { return status()["message"].is_null(); }, 20s)) << status().dump();
    EXPECT_TRUE(events("archive_write_failed").empty()) << log();
}

// Seeded random sequences of what a user does while the lock comes and goes:
// after the last release, every dictation not named as dropped is in the
// file, and copy-last offers the newest. A failure prints its seed and steps.
TEST_F(HistoryUnderLock, RandomSequencesOfUserActionsUnderTheLockLoseNothingUntold) {
    const auto seed = static_cast<std::uint32_t>(std::random_device{}());
    std::mt19937 random(seed);
    std::vector<std::string> steps;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    restart();
    std::vector<std::pair<std::string, std::string>> said;
    std::string newest;
    std::string current;  // copy-last passes over the daemon's current session
    std::string before_current;
    int n = 0;
    for (int i = 0; i < 8; ++i) {
        const int choice = std::uniform_int_distribution<int>(0, 5)(random);
        switch (choice) {
            case 0:
                steps.push_back(outside ? "unlock" : "lock");
                if (outside)
                    unlock();
                else
                    lock();
                break;
            case 1:
            case 2: {
                auto text = "Dictation " + std::to_string(++n) + ".";
                steps.push_back("dictate");
                said.emplace_back(say(text), text);
                before_current = newest;
                newest = current = text;
                break;
            }
            case 3:
                steps.push_back("list");
                if (!newest.empty()) EXPECT_EQ(recent().front(), newest);
                break;
            case 4:
                steps.push_back("copy-last");
                if (current.empty() && !newest.empty()) EXPECT_EQ(copy_last(), newest);
                if (!current.empty() && !before_current.empty()) EXPECT_EQ(copy_last(), before_current);
                break;
            case 5:
                steps.push_back("restart");
                stop();
                current.clear();
                if (outside) {
                    // What was dropped is no longer offered.
                    auto told = dropped();
                    newest.clear();
                    for (const auto& [id, text] : said)
                        if (!told.contains(id)) newest = text;
                }
                restart();
                break;
        }
        SCOPED_TRACE(::testing::Message() << "steps " << Json(steps).dump());
        if (HasFailure()) break;
    }
    if (outside) unlock();
    std::string trail = Json(steps).dump();
    expect_all_kept(said);
    if (current.empty() && !newest.empty()) EXPECT_EQ(copy_last(), newest) << trail;
    EXPECT_TRUE(eventually([&] { return status()["message"].is_null(); }, 20s)) << trail;
    if (HasFailure()) ADD_FAILURE() << "seed " << seed << " steps " << trail;
}

}  // namespace
}  // namespace kivo
