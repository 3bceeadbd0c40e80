/*
 * These tests drive an Engine from outside: they plant state in its live() data or in the shared
 * status, run one operation to completion on the fixture's runtime, and then check the status, the
 * recorded desktop calls, the captured log events and the history database. Requests go in as
 * envelopes with a one-shot reply channel, so an answer that is held back can be told from one
 * that was given. Time limits are mostly tested by planting start times and deadlines in the past
 * instead of sleeping. The later tests lock or break the history file from outside and check what
 * the engine saves, reports and promises meanwhile.
 */
#include "daemon/engine/engine.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "core/error.hpp"
#include "daemon/recover.hpp"
#include "store/store.hpp"
#include "engine_fakes.hpp"
#include "engine_rig.hpp"
#include "support/support.hpp"

namespace kivo::daemon::engine {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rt = kivo::runtime;
using protocol::Phase;

// The desktop as the engine sees it, recording every call.
class FakeDesktop final : public desktop_port::DesktopPort {
public:
    rt::Awaitable<Json> focused_text() override { co_return Json{{"status", "unavailable"}}; }
    rt::Awaitable<Json> context(bool) override { co_return Json::object(); }
    rt::Awaitable<Json> active_target() override { co_return Json::object(); }
    rt::Awaitable<Json> collect_context(Json, std::vector<std::string>) override { co_return Json::object(); }
    rt::Awaitable<void> submap(std::string name) override {
        // The call is recorded before the failure is raised, so a test can see that the engine
        // tried the submap even when the attempt threw.
        note("submap " + name);
        if (submap_fails) throw Error("Hyprland command failed");
        co_return;
    }
    rt::Awaitable<void> copy(std::string text) override {
        note("copy " + text);
        co_return;
    }
    rt::Awaitable<void> paste(std::string, std::string, bool, bool, desktop_port::CancelFlag,
                              std::optional<rt::Event> ready, std::optional<Json>) override {
        // A caller's ready event is awaited before the call is recorded, so a "paste" entry proves
        // that the event had been set by then.
        if (ready) co_await ready->wait();
        note("paste");
        co_return;
    }
    rt::Awaitable<void> paste_into(std::string, std::string, std::string, bool, bool,
                                   desktop_port::CancelFlag) override {
        note("paste_into");
        co_return;
    }
    rt::Awaitable<void> focus_window(std::string) override { co_return; }
    rt::Awaitable<void> focus_window_with_title(std::string) override { co_return; }
    rt::Awaitable<void> close_window_with_title(std::string) override { co_return; }
    rt::Awaitable<bool> has_window_with_title(std::string marker) override {
        note("has_window " + marker);
        co_return window_open;
    }
    void open(std::uint16_t, std::string) override {}

    // Hands out a copy made under the lock, so a test can compare the list while the engine goes
    // on adding to it.
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    int count(std::string_view prefix) {
        std::lock_guard lock(mutex_);
        // Matches by prefix, which lets count("has_window") ignore the marker that follows it. A
        // short prefix also takes in longer names: "paste" would count "paste_into" too.
        return int(std::count_if(calls_.begin(), calls_.end(), [&](auto& c) { return c.starts_with(prefix); }));
    }

    // Atomic, because a test flips these from its own thread while the coroutines that read them
    // are run by the engine's runtime.
    std::atomic<bool> submap_fails{false};
    std::atomic<bool> window_open{false};

private:
    void note(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

struct EngineFixture : EngineRig<FakeDesktop> {
    // Headless unless a test asks otherwise. Tests that expect submap or copy calls pass false,
    // since a headless engine leaves the submap alone and refuses Copy.
    explicit EngineFixture(bool headless = true) : EngineRig(headless) {}

    // A request as the dispatcher posts it; its reply, or nullopt when none came.
    std::optional<Json> request(protocol::Action action, rt::OneShotReceiver<Json>* keep = nullptr) {
        auto [tx, rx] = rt::oneshot<Json>();
        protocol::Request r;
        r.action = action;
        on(engine->handle(Envelope(envelope::Request{r, rt::Clock::now(), std::move(tx)})));
        // handle() has run to its end by now, so a reply given during it is already in the channel
        // and close() returns it. A nullopt means that the engine kept the sender for later or
        // dropped it.
        if (!keep) return rx.close();
        // A deadline of now makes this a look into the channel without a wait. The receiver then
        // moves to the caller and stays alive, which matters for parked requests: the engine
        // treats a waiter whose receiver is gone as replaceable.
        auto now = runtime.block_on(rx.recv_until(rt::Clock::now()));
        *keep = std::move(rx);
        return now.value;
    }
    // The id is fixed, so a test can look the row up as "session-1" and compare it with logged
    // session ids. Two records from here are the same session to the history; a test that needs a
    // second session creates it itself.
    store::SessionRecord record(bool history) {
        auto settings = config::Settings::defaults();
        settings.history_enabled = history;
        return store::SessionRecord::create("session-1", settings, Json::object());
    }

};


TEST(EngineTick, AnIdleTickWritesNothing) {
    EngineFixture f;
    // A status write would wait for this reader: the tick must not try one.
    auto reader = f.app.status->try_read();
    ASSERT_TRUE(reader);
    // The tick runs on another thread so that a tick blocked on the status lock shows up as a
    // timeout after 5 s instead of hanging the test.
    auto done = std::async(std::launch::async, [&] { f.on(f.engine->tick()); });
    EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
    // Unlocked before get(): if the tick did block on the status, it can finish now, and the test
    // ends with a failed expectation instead of a deadlock.
    reader->unlock();
    done.get();
}

TEST(EngineTick, ARecordingStopsAtItsLimitOrWhenItsCaptureEnded) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> max_secs;  // none: no session record
        std::chrono::seconds running;
        bool finished;
        bool stops;
    } cases[] = {
        {"under the session's limit", 120, 119s, false, false},
        {"at the session's limit", 120, 120s, false, true},
        {"no record, under a minute", std::nullopt, 59s, false, false},
        {"no record, a minute", std::nullopt, 60s, false, true},
        {"capture ended by itself", 500, 1s, true, true},
    };
    for (const auto& c : cases) {
        EngineFixture f;
        // Shared with the fake capture because the engine owns the capture and drops it on a stop;
        // the counter has to be readable after that.
        auto stops = std::make_shared<std::atomic<int>>(0);
        // Without a session record there is no configured limit to read, and the tick falls back
        // to one minute: the rows at 59 s and 60 s sit on either side of it.
        if (c.max_secs) {
            auto record = f.record(false);
            record.settings.max_recording_secs = *c.max_secs;
            f.engine->live().session = std::move(record);
        }
        // The start is set back by the running time, so 120 s have passed without a wait. With a
        // limit of 120 the row at 119 s goes on and the one at 120 s stops, so the limit itself
        // counts as reached. The 119 s row leaves one second for the tick to run in.
        f.engine->live().recording = capture::Recording{std::make_unique<FakeCapture>(0.5f, c.finished, 1234, stops),
                                                        rt::Clock::now() - c.running, "cold", false};
        f.set_status([](Status& s) { s.phase = Phase::Recording; });
        f.on(f.engine->tick());
        EXPECT_EQ(*stops, c.stops ? 1 : 0) << c.name;
        EXPECT_EQ(f.engine->live().recording.has_value(), !c.stops) << c.name;
        auto s = f.status();
        // Checked for stopped recordings as well: the tick publishes the elapsed time even when it
        // ends the recording. It is a lower bound, 119 s giving at least 119000 ms, because real
        // time passes between planting the start and the tick.
        EXPECT_GE(s.elapsed_ms, std::uint64_t(c.running.count()) * 1000) << c.name;
        if (!c.stops) {
            EXPECT_FLOAT_EQ(s.level, 0.5f) << c.name;
        }
    }
}

TEST(EngineTick, AResultDeadlineReturnsOnlyAShownResultToIdle) {
    EngineFixture f;
    struct Case {
        Phase shown;
        Phase after;
    } cases[] = {
        {Phase::Flagged, Phase::Idle}, {Phase::NoPasteTarget, Phase::Idle}, {Phase::Recording, Phase::Recording}};
    for (const auto& c : cases) {
        f.set_status([&](Status& s) { s.phase = c.shown; });
        // Already expired when the tick looks. In the Recording row the deadline is a leftover
        // from an earlier result, and it must not end a phase that is not showing a result.
        f.engine->live().result_deadline = rt::Clock::now() - 1ms;
        f.on(f.engine->tick());
        EXPECT_EQ(f.status().phase, c.after);
    }
}

TEST(EnginePhase, ErrorOnAHeadlessEngineSkipsTheDesktopAndAStorageErrorOutlivesPhases) {
    test::LogCapture logs;
    EngineFixture f;
    f.on(f.engine->phase(Phase::Error, std::string("broke")));
    EXPECT_TRUE(f.desktop->calls().empty());
    auto s = f.status();
    EXPECT_EQ(s.phase, Phase::Error);
    EXPECT_EQ(s.message, "broke");
    auto events = logs.events("state_transition");
    // One phase change gives one event. The session_id field is present but empty here because no
    // session record has been set yet.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["target"], "kivo::daemon::engine");
    EXPECT_EQ(events[0]["fields"]["session_id"], "");
    EXPECT_EQ(events[0]["fields"]["phase"], "Error");

    // A history that cannot be written: a file where its directory must be.
    f.engine->live().session = f.record(true);
    fs::remove_all(f.paths.data_dir);
    // A regular file in the place of the directory makes every attempt to open the history below
    // it fail, without depending on file permissions, which a root user would bypass.
    test::write_file(f.paths.data_dir, "not a directory");
    f.on(f.engine->persist());
    EXPECT_EQ(logs.count("archive_write_failed"), 1);
    // Archiving is off: there is no audio the warning could promise back.
    EXPECT_EQ(f.status().message, kStorageErrorNoAudio);
    // The storage error is kept apart from the phase's own message. A phase without a message
    // shows it, a phase with one covers it, and the next phase without one brings it back, so an
    // unsaved session is not forgotten after one change.
    f.on(f.engine->phase(Phase::Idle));
    EXPECT_EQ(f.status().message, kStorageErrorNoAudio);
    f.on(f.engine->phase(Phase::Transcribing, std::string("shown instead")));
    EXPECT_EQ(f.status().message, "shown instead");
    f.on(f.engine->phase(Phase::Idle));
    EXPECT_EQ(f.status().message, kStorageErrorNoAudio);
}

TEST(EnginePhase, ErrorSetsTheErrorSubmapAndAFailureThereDoesNotStopTheChange) {
    test::LogCapture logs;
    EngineFixture f(false);
    // The submap command is recorded and then throws. The engine has to log that and still enter
    // the error phase, because the status is how the user learns of the original error.
    f.desktop->submap_fails = true;
    f.on(f.engine->phase(Phase::Error, std::string("broke")));
    EXPECT_EQ(f.desktop->calls(), std::vector<std::string>{"submap kivo_error"});
    EXPECT_EQ(logs.count("error_controls_failed"), 1);
    EXPECT_EQ(f.status().phase, Phase::Error);
}

// An error holds only Kivo's chords and F12 live in kivo_error: at its
// deadline the keyboard is the user's again, while the error keeps showing.
TEST(EnginePhase, AnErrorLeavesItsSubmapAtItsDeadlineAndKeepsShowing) {
    EngineFixture f(false);
    // Taken before the phase change so that the deadline can be bracketed: it must lie between
    // this time and the time after the call, each plus kErrorControlsFor. An exact comparison
    // would depend on how long the call took.
    auto before = rt::Clock::now();
    f.on(f.engine->phase(Phase::Error, std::string("broke")));
    auto deadline = f.engine->live().result_deadline;
    ASSERT_TRUE(deadline);
    EXPECT_GE(*deadline, before + kErrorControlsFor);
    EXPECT_LE(*deadline, rt::Clock::now() + kErrorControlsFor);
    // The deadline is still ahead, so this tick must leave the submap in place and the list of
    // calls unchanged.
    f.on(f.engine->tick());
    EXPECT_EQ(f.desktop->calls(), std::vector<std::string>{"submap kivo_error"});

    f.engine->live().result_deadline = rt::Clock::now() - 1ms;
    f.on(f.engine->tick());
    EXPECT_EQ(f.desktop->calls(), (std::vector<std::string>{"submap kivo_error", "submap reset"}));
    // The deadline is used up by the reset. Left in place, it would send another "submap reset" on
    // each later tick while the error is still showing.
    EXPECT_FALSE(f.engine->live().result_deadline);
    auto s = f.status();
    EXPECT_EQ(s.phase, Phase::Error);
    EXPECT_EQ(s.message, "broke");

    // The user moved on before the deadline: the submap is the new phase's.
    f.on(f.engine->phase(Phase::Error, std::string("again")));
    // The status is changed directly and not through phase(), so the engine has no chance to clear
    // the error's deadline. The tick must look at the current phase and find that the expired
    // deadline is no longer its concern; the count stays at the one reset from before.
    f.set_status([](Status& st) { st.phase = Phase::Recording; });
    f.engine->live().result_deadline = rt::Clock::now() - 1ms;
    f.on(f.engine->tick());
    EXPECT_EQ(f.desktop->count("submap reset"), 1);

    // A headless engine has no submap to leave.
    EngineFixture headless;
    headless.on(headless.engine->phase(Phase::Error, std::string("broke")));
    EXPECT_FALSE(headless.engine->live().result_deadline);
}

// The log capture spans both rounds of the loop while each round has a fresh engine. The single
// session_metrics event at the end therefore shows two things: the round with history off logged
// none, and the second persist_performance() of the other round logged none either.
TEST(EnginePersist, HistoryOffWritesNoRowAndASessionEndedTwiceWritesOnePerformanceRow) {
    test::LogCapture logs;
    for (bool history : {false, true}) {
        EngineFixture f;
        f.engine->live().session = f.record(history);
        f.engine->live().capture_mode = "cold";
        f.on(f.engine->persist());
        f.on(f.engine->persist_performance());
        f.on(f.engine->persist_performance());
        auto rows = f.on(f.app.repository.list());
        auto performance = f.on(f.app.repository.performance(10));
        EXPECT_EQ(rows.size(), history ? 1u : 0u);
        EXPECT_EQ(performance.size(), history ? 1u : 0u);
        if (history) {
            ASSERT_EQ(performance.size(), 1u);
            EXPECT_EQ(performance[0].capture_mode, "cold");
        }
    }
    auto metrics = logs.events("session_metrics");
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_EQ(metrics[0]["fields"]["session_id"], "session-1");
    EXPECT_EQ(metrics[0]["fields"].size(), 24u);  // the message and 23 fields
    // A session without a correction leaves the field out instead of logging it as null, which is
    // also why it is not among the 24 counted above.
    EXPECT_FALSE(metrics[0]["fields"].contains("correction_decision"));
}

TEST(EnginePersist, SavesBehindKeepTheirOrderAndAFailedOneShowsAtTheNextPhase) {
    test::LogCapture logs;
    EngineFixture f;
    // Many snapshots of one session issued without waiting, then a waited
    // save of another session: it waits for them all, and the first
    // session's row is its last snapshot, never an older one saved late.
    auto first = f.record(true);
    for (int i = 0; i < 20; ++i) {
        first.raw_text = "snapshot " + std::to_string(i);
        // The live session is overwritten on each round while earlier saves may still be waiting,
        // so a save issued behind must carry its own snapshot and must not read the live session
        // when it finally runs.
        f.engine->live().session = first;
        f.on(f.engine->persist_behind());
    }
    auto second = store::SessionRecord::create("session-2", first.settings, Json::object());
    f.engine->live().session = second;
    EXPECT_TRUE(f.on(f.engine->persist()));
    auto stored = f.on(f.app.repository.detail("session-1"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->raw_text, "snapshot 19");
    EXPECT_TRUE(f.on(f.app.repository.detail("session-2")));
    EXPECT_EQ(logs.count("archive_write_failed"), 0);

    // A history that cannot be written: the failure is logged when the save
    // fails and shown by the next phase without a message of its own.
    fs::remove_all(f.paths.data_dir);
    test::write_file(f.paths.data_dir, "not a directory");
    f.on(f.engine->persist_behind());
    // persist_behind() returns before the save has been tried, so the failure has to be polled
    // for. Asking for the next phase before it is logged could show a status without the error.
    ASSERT_TRUE(test::eventually([&] { return logs.count("archive_write_failed") == 1; }));
    f.on(f.engine->phase(Phase::Idle));
    EXPECT_EQ(f.status().message, kStorageErrorNoAudio);
    EXPECT_EQ(f.engine->storage_error(), kStorageErrorNoAudio);
}

// The history refuses every write from now on, as a full disk does, while
// the archive directory stays usable; `false` lets it write again.
void refuse_history_writes(const config::Paths& paths, bool refuse) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((paths.data_dir / "history.sqlite3").c_str(), &db), SQLITE_OK);
    // RAISE(ABORT) makes the single insert or update fail with an error and undoes what it did,
    // while the file can still be opened and read as usual.
    const char* sql = refuse ? "CREATE TRIGGER full_insert BEFORE INSERT ON sessions BEGIN SELECT RAISE(ABORT,'full'); END;"
                               "CREATE TRIGGER full_update BEFORE UPDATE ON sessions BEGIN SELECT RAISE(ABORT,'full'); END;"
                             : "DROP TRIGGER full_insert; DROP TRIGGER full_update;";
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Whether audio survives a failed save depends on what the next start finds. An archived recording
// with a row in the history is kept and its row marked interrupted; one without a row is pruned as
// an orphan. The status message must promise the audio in the first case alone, so each row checks
// the message first and then plays the next start to see whether the promise held.
TEST(EnginePersist, AFailedSavePromisesTheAudioBackOnlyWhenTheNextStartStillHasIt) {
    struct Case {
        const char* name;
        bool archive;
        bool stored_before;  // an earlier save of the session reached the history
        bool behind;         // the failing save is one issued behind
        bool audio_kept;
    } cases[] = {
        {"archived, row stored", true, true, false, true},
        {"archived, row stored, save behind", true, true, true, true},
        {"archived, never stored: pruned as an orphan", true, false, false, false},
        {"archived, never stored, save behind", true, false, true, false},
        {"archiving off: the recording is deleted", false, true, false, false},
        {"archiving off, save behind", false, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        EngineFixture f;
        const std::string id = "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";
        auto settings = config::Settings::defaults();
        settings.history_enabled = true;
        settings.archive_enabled = c.archive;
        auto record = store::SessionRecord::create(id, settings, Json::object());
        // A status of a session in progress. Recovery turns such a row into "interrupted", which
        // is checked at the end for the rows that keep their audio.
        record.status = "transcribing";
        // With archiving on, the recording is at its final archive path from the beginning;
        // otherwise it is a temporary file in the runtime directory.
        const auto wav = c.archive ? store::audio_path(f.paths, id) : f.paths.runtime_dir / (id + ".wav");
        test::write_file(wav, "RIFF recording");
        f.engine->live().session = record;
        f.engine->live().pending_audio = wav;
        // Both branches leave a history with a sessions table behind, which the triggers below
        // need. They differ in whether this session has a row in it.
        if (c.stored_before) {
            ASSERT_TRUE(f.on(f.engine->persist()));
        } else {
            // The history exists, with another session only.
            store::save_session_record(f.paths, store::SessionRecord::create("other", settings, Json::object()),
                                       std::nullopt, 100, false);
        }

        refuse_history_writes(f.paths, true);
        if (c.behind) {
            f.on(f.engine->persist_behind());
            ASSERT_TRUE(test::eventually([&] { return logs.count("archive_write_failed") == 1; }));
            // A failed save behind leaves the status alone until a phase change, so one is made
            // here. The awaited save in the other branch puts its error in the status itself.
            f.on(f.engine->phase(Phase::Idle));
        } else {
            EXPECT_FALSE(f.on(f.engine->persist()));
        }
        const auto expected = c.audio_kept ? kStorageError : kStorageErrorNoAudio;
        EXPECT_EQ(f.status().message, expected);
        EXPECT_EQ(f.engine->storage_error(), expected);
        // Ends the session's use of its recording. In the rows that keep their audio the file must
        // outlive this call, since it is looked for after the restart.
        f.on(f.engine->clear_audio());

        // The next start, with room again: recovery and pruning run.
        f.engine.reset();
        // The engine is gone by now, so nothing else can write the session once the history
        // accepts rows again. What recovery finds is what was on the disk when the saves failed.
        refuse_history_writes(f.paths, false);
        // The same limit of 100 goes to recovery and pruning, far above the one or two rows here,
        // so no row is removed for its age. A recording that disappears does so for having no row.
        recover_interrupted(f.paths, 100);
        store::prune_records(f.paths, 100);
        EXPECT_EQ(fs::exists(wav), c.audio_kept);
        if (c.audio_kept) {
            auto stored = store::read_full_record(f.paths, id);
            ASSERT_TRUE(stored);
            EXPECT_EQ(stored->status, "interrupted");
            EXPECT_TRUE(stored->audio_retained);
        }
    }
}

TEST(EnginePersist, ASaveBehindOfAStoredRecordGivesWayToALaterSaveAndOtherwiseLands) {
    EngineFixture f;
    auto record = f.record(true);
    // One record is reused for all saves and put back as the live session each time, so the saves
    // are successive states of one session and differ in their text alone.
    auto save = [&](const char* text, bool behind) {
        record.raw_text = text;
        f.engine->live().session = record;
        if (behind)
            f.on(f.engine->persist_behind());
        else
            EXPECT_TRUE(f.on(f.engine->persist()));
    };
    auto stored_text = [&] {
        auto stored = f.on(f.app.repository.detail("session-1"));
        return stored ? stored->raw_text : std::optional<std::string>();
    };
    // An awaited save first, so the session has a row. The saves behind that follow are then
    // updates of a stored record, the kind that may give way to a later save.
    save("recording", false);
    // Two saves behind, then an awaited one, as a dictation ends: the row is
    // the awaited one's, and nothing older is written after it.
    save("transcript", true);
    save("decided", true);
    save("attempted", false);
    // Read at once without polling: an awaited save has reached the file when persist() returns
    // true, provided no other program holds the lock.
    EXPECT_EQ(stored_text(), "attempted");
    // With no later save a save behind still reaches the disk.
    save("edited", true);
    // Polled, because nothing waits for this save and no later one replaces it. It must land by
    // itself.
    EXPECT_TRUE(test::eventually([&] { return stored_text() == "edited"; }));
}

TEST(EngineCancel, WithNothingActiveItOnlyCleansUp) {
    test::LogCapture logs;
    EngineFixture f;
    // Leftovers of a finished dictation without a session or pipeline behind them. Cancel has to
    // clear every one of these fields, yet has nothing to save, so the history stays empty.
    f.set_status([](Status& s) {
        s.phase = Phase::Held;
        s.message = "held";
        s.pending_text = "text";
        s.partial_text = "par";
        s.session_id = "x";
    });
    EXPECT_EQ(f.request(protocol::Action::Cancel), kOk);
    auto s = f.status();
    EXPECT_EQ(s.phase, Phase::Idle);
    EXPECT_EQ(s.message, std::nullopt);
    EXPECT_EQ(s.pending_text, std::nullopt);
    EXPECT_EQ(s.partial_text, std::nullopt);
    EXPECT_EQ(s.session_id, std::nullopt);
    EXPECT_TRUE(f.desktop->calls().empty());  // headless: no submap
    EXPECT_TRUE(f.on(f.app.repository.list()).empty());
    auto events = logs.events("state_transition");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["fields"]["session_id"], "");
}

TEST(EngineCancel, TheSubmapResetsErrorIsTheReplyAfterEverythingElse) {
    EngineFixture f(false);
    f.set_status([](Status& s) { s.phase = Phase::Error; });
    EXPECT_EQ(f.request(protocol::Action::Cancel), kOk);
    EXPECT_EQ(f.desktop->calls(), std::vector<std::string>{"submap reset"});
    // From here on the reset throws. Cancel still completes its cleanup and reaches Idle, and the
    // error becomes the reply and the status message instead of cutting the cancel short.
    f.desktop->submap_fails = true;
    f.set_status([](Status& s) { s.phase = Phase::Error; });
    EXPECT_EQ(f.request(protocol::Action::Cancel), (Json{{"ok", false}, {"error", "Hyprland command failed"}}));
    EXPECT_EQ(f.status().phase, Phase::Idle);
    EXPECT_EQ(f.status().message, "Hyprland command failed");  // a failed request says why
    // Dismiss ignores the failure.
    EXPECT_EQ(f.request(protocol::Action::Dismiss), kOk);
    EXPECT_EQ(f.status().phase, Phase::Idle);
    EXPECT_EQ(f.status().message, std::nullopt);
}

TEST(EngineCancel, AnActiveSessionIsSavedAsCancelled) {
    EngineFixture f;
    f.engine->live().session = f.record(true);
    f.engine->live().capture_mode = "warm";
    // A task that sleeps for an hour plays a running pipeline. It makes the session count as
    // active and cannot finish by itself during the test, so its end can come from the cancel
    // alone.
    f.engine->live().pipeline = rt::spawn(f.runtime.executor(), rt::sleep_for(1h));
    EXPECT_TRUE(f.engine->accepts_pipeline_event("session-1"));
    EXPECT_EQ(f.request(protocol::Action::Cancel), kOk);
    EXPECT_FALSE(f.engine->accepts_pipeline_event("session-1"));  // its late results are ignored
    // The record stays readable after the cancel, with its final status and delivery, while the
    // engine no longer accepts pipeline events for its id.
    ASSERT_TRUE(f.engine->session());
    EXPECT_EQ(f.engine->session()->status, "cancelled");
    EXPECT_EQ(f.engine->session()->delivery, "not_attempted");
    auto rows = f.on(f.app.repository.list());
    ASSERT_EQ(rows.size(), 1u);
    // A cancelled session gets its performance row as well, so cancelled dictations are not
    // missing from those figures.
    EXPECT_EQ(f.on(f.app.repository.performance(10)).size(), 1u);
}

TEST(EngineActions, GatesAndTheActionsThatNeedNoSession) {
    EngineFixture f;
    struct Case {
        protocol::Action action;
        Json reply;
    } cases[] = {
        {protocol::Action::Copy, Json{{"ok", false}, {"error", "Desktop output is disabled in headless mode"}}},
        {protocol::Action::Stop, kOk},
        {protocol::Action::Release, kOk},
        {protocol::Action::SubmitStop, kOk},
        {protocol::Action::TestStop, Json{{"ok", false}, {"error", "Microphone test is not running"}}},
        {protocol::Action::Start,
         Json{{"ok", false},
              {"error", "Microphone capture is disabled in headless mode; use replay for held evaluation"}}},
    };
    // All rows run in order on one idle engine. The three stop requests answer ok with nothing to
    // stop, whereas ending a microphone test that is not running is an error. A row added here
    // must leave the engine idle for the rows after it.
    for (const auto& c : cases) EXPECT_EQ(f.request(c.action), c.reply) << protocol::as_str(c.action);
}

TEST(EngineActions, CopyTakesTheHeldTextOnADesktop) {
    EngineFixture f(false);
    EXPECT_EQ(f.request(protocol::Action::Copy), (Json{{"ok", false}, {"error", "No result to copy"}}));
    f.set_status([](Status& s) { s.pending_text = "held words"; });
    EXPECT_EQ(f.request(protocol::Action::Copy), kOk);
    EXPECT_EQ(f.desktop->calls(), std::vector<std::string>{"copy held words"});
    // The held text is still in the status, yet this action is refused: it does not fall back to
    // the held text, and no earlier transcription has been stored.
    EXPECT_EQ(f.request(protocol::Action::CopyLastTranscription),
              (Json{{"ok", false}, {"error", "No previous transcription is available to copy"}}));
}

TEST(RestartGate, GrantRefusalsAndAbort) {
    test::LogCapture logs;
    EngineFixture f;
    // Nothing is running and the phase is idle, so the restart is granted within the request
    // itself. With work in progress the reply would be held back, as the next test shows.
    EXPECT_EQ(f.request(protocol::Action::PrepareRestart), kOk);
    EXPECT_TRUE(f.engine->restart_pending());
    EXPECT_EQ(logs.count("restart_gate_ready"), 1);
    EXPECT_EQ(f.request(protocol::Action::PrepareRestart),
              (Json{{"ok", false}, {"error", "A restart is already reserved"}}));
    EXPECT_EQ(f.request(protocol::Action::Press),
              (Json{{"ok", false}, {"error", "Kivo is updating; try dictation again after the restart"}}));
    // The refusal of a key press goes to the status as well as into the reply, so the user sees
    // why dictation did not start.
    EXPECT_EQ(f.status().message, "Kivo is updating; try dictation again after the restart");
    EXPECT_EQ(f.request(protocol::Action::AbortRestart), kOk);
    EXPECT_FALSE(f.engine->restart_pending());
    // Aborting gives the reservation back completely; a second grant would otherwise be refused as
    // already reserved.
    EXPECT_EQ(f.request(protocol::Action::PrepareRestart), kOk);
}

TEST(RestartGate, AParkedRestartWaitsForTheSessionAndTheIdlePhase) {
    EngineFixture f;
    f.engine->live().session = f.record(false);
    f.engine->live().pipeline = rt::spawn(f.runtime.executor(), rt::sleep_for(1h));
    // Has to stay alive until the end of the test. While it exists the first request counts as
    // waiting, which is why the second request below is refused instead of taking its place.
    rt::OneShotReceiver<Json> waiting;
    EXPECT_EQ(f.request(protocol::Action::PrepareRestart, &waiting), std::nullopt);
    EXPECT_TRUE(f.engine->has_restart_waiter());
    EXPECT_EQ(f.request(protocol::Action::PrepareRestart),
              (Json{{"ok", false}, {"error", "A restart is already waiting"}}));
    // A microphone test is refused while a restart waits.
    {
        // A microphone test travels in an envelope of its own and not as a protocol request, so
        // the fixture's request() cannot send it and the reply channel is made by hand.
        auto [tx, rx] = rt::oneshot<Json>();
        f.on(f.engine->handle(Envelope(envelope::MicrophoneTest{"auto", std::move(tx)})));
        EXPECT_EQ(rx.close(), (Json{{"ok", false}, {"error", "Kivo is updating; try again after the restart"}}));
    }
    // The session ends but its result is shown: still waiting.
    f.engine->live().pipeline = {};
    f.set_status([](Status& s) { s.phase = Phase::Held; });
    f.on(f.engine->tick());
    EXPECT_TRUE(f.engine->has_restart_waiter());
    // Idle, but a continuation is pending: still waiting.
    f.set_status([](Status& s) { s.phase = Phase::Idle; });
    // A session is about to follow the finished one. Granting the restart in the idle moment
    // between them would cut off the continuation, so the tick has to look at this flag besides
    // the phase.
    f.engine->live().continue_after = true;
    f.on(f.engine->tick());
    EXPECT_TRUE(f.engine->has_restart_waiter());
    EXPECT_FALSE(f.engine->restart_pending());
    f.engine->live().continue_after = false;
    f.on(f.engine->tick());
    EXPECT_FALSE(f.engine->has_restart_waiter());
    EXPECT_TRUE(f.engine->restart_pending());
    // The reply was sent by the last tick, through the sender kept since the first request. The
    // caller that has been waiting all along gets an ordinary ok.
    EXPECT_EQ(f.runtime.block_on(waiting.recv()), kOk);
}

TEST(RestartGate, AVanishedWaiterIsReplacedAndAHeldResultIsDismissedForTheGrant) {
    EngineFixture f;
    f.set_status([](Status& s) { s.phase = Phase::Held; });
    rt::OneShotReceiver<Json> first;
    EXPECT_EQ(f.request(protocol::Action::PrepareRestart, &first), std::nullopt);
    { auto gone = std::move(first); }
    // The first receiver was moved into a scope that has ended, so its channel is closed. The
    // engine notices this and takes the new request in its place, where a live waiter would have
    // made it answer that a restart is already waiting.
    rt::OneShotReceiver<Json> second;
    EXPECT_EQ(f.request(protocol::Action::PrepareRestart, &second), std::nullopt);
    EXPECT_TRUE(f.engine->has_restart_waiter());
    // The dismiss request returns the phase to idle and lets it through.
    EXPECT_EQ(f.request(protocol::Action::Dismiss), kOk);
    // No tick is run in between: handling the dismiss looks for a waiting restart itself once the
    // phase is idle.
    EXPECT_TRUE(f.engine->restart_pending());
    auto granted = f.runtime.block_on(second.recv());
    EXPECT_EQ(granted, kOk);
}

TEST(RestartGate, AStaleComposerWindowIsCheckedAtMostOnceASecondThenDiscarded) {
    test::LogCapture logs;
    EngineFixture f;
    // Begun and last written 10 s ago.
    f.app.composer.set_clock([] { return rt::Clock::now() - 10s; });
    f.on(f.app.composer.begin("s", "draft", "0x1", "Slack"));
    // The clock goes back to normal after the draft was written, which makes the draft 10 s old in
    // the composer's eyes. Being that stale is what leads the engine to ask the desktop whether
    // the window still exists.
    f.app.composer.set_clock([] { return rt::Clock::now(); });
    f.desktop->window_open = true;
    rt::OneShotReceiver<Json> waiting;
    EXPECT_EQ(f.request(protocol::Action::PrepareRestart, &waiting), std::nullopt);
    for (int i = 0; i < 5; ++i) f.on(f.engine->tick());
    // The request and five ticks in quick succession give one query in all. Each query goes to the
    // desktop, so it is limited to one a second however often the engine ticks.
    EXPECT_EQ(f.desktop->count("has_window"), 1);
    // Real sleeping is needed here, since the limit on queries is not driven by the composer's
    // clock replaced above. The 1100 ms is just over the one second.
    std::this_thread::sleep_for(1100ms);
    f.on(f.engine->tick());
    EXPECT_EQ(f.desktop->count("has_window"), 2);
    EXPECT_TRUE(f.engine->has_restart_waiter());
    // With the window gone, the next permitted query lets the engine discard the draft. That
    // removes the last thing holding up the restart, so the same tick grants it.
    f.desktop->window_open = false;
    std::this_thread::sleep_for(1100ms);
    f.on(f.engine->tick());
    EXPECT_EQ(logs.count("closed_composer_draft_reconciled"), 1);
    EXPECT_FALSE(f.on(f.app.composer.has_active()));
    EXPECT_TRUE(f.engine->restart_pending());
    EXPECT_EQ(f.runtime.block_on(waiting.recv()), kOk);
}

TEST(EngineReload, SettingsAreComparedReportedOnceAndKeysReloadWithoutFields) {
    test::LogCapture logs;
    EngineFixture f;
    auto file = f.paths.config_dir / "settings.json";
    auto defaults = config::Settings::defaults();
    // The file holds exactly the settings already in use. A reload compares contents, so a file
    // that was merely written again is not reported as a change.
    test::write_file(file, dump_pretty(defaults.to_json()));
    f.on(f.engine->reload_config());
    EXPECT_EQ(logs.count("settings_reloaded"), 0);  // unchanged

    for (int i = 0; i < 2; ++i) {
        // The same broken file is loaded twice. Both calls throw to their caller, but the failure
        // is logged once, so saving an unchanged broken file repeatedly does not fill the log.
        test::write_file(file, "{");
        EXPECT_EQ(test::message_of([&] { f.on(f.engine->reload_config()); }), "settings file is invalid");
    }
    EXPECT_EQ(logs.count("settings_reload_failed"), 1);
    EXPECT_EQ(f.status().config_error,
              "Config edit not applied: settings file is invalid. Keeping the last valid settings.");

    auto changed = defaults.to_json();
    changed["retention_limit"] = 3;
    test::write_file(file, dump_pretty(changed));
    f.on(f.engine->reload_config());
    EXPECT_EQ(logs.count("settings_reloaded"), 1);
    // A valid file clears the error left by the broken one. The reload after it finds the same
    // settings and adds no second event.
    EXPECT_EQ(f.status().config_error, std::nullopt);
    EXPECT_EQ(f.on(f.app.settings_snapshot()).retention_limit, 3u);
    f.on(f.engine->reload_config());
    EXPECT_EQ(logs.count("settings_reloaded"), 1);

    auto keys = f.paths.config_dir / "keys.env";
    test::write_file(keys, "SONIOX_API_KEY=x\n");
    ::chmod(keys.c_str(), 0640);
    // Mode 0640 lets the group read the file, so it is refused as a whole: the key in it is not
    // taken over, and the status goes on saying that there is none.
    EXPECT_EQ(test::message_of([&] { f.on(f.engine->reload_keys()); }),
              "key file must be owned by you with mode 600 (chmod 600 your-key-file)");
    EXPECT_FALSE(f.status().keys.soniox);
    ::chmod(keys.c_str(), 0600);
    f.on(f.engine->reload_keys());
    EXPECT_TRUE(f.status().keys.soniox);
    EXPECT_FALSE(f.status().keys.cerebras);
    auto reloaded = logs.events("keys_reloaded");
    // The refused attempt above left no keys_reloaded event, so the one found here belongs to the
    // reload after the mode was corrected.
    ASSERT_EQ(reloaded.size(), 1u);
    EXPECT_EQ(reloaded[0]["fields"].size(), 1u);  // the message alone
    EXPECT_EQ(reloaded[0]["target"], "kivo::daemon::engine");
}

TEST(EngineLoop, EndsOnShutdownOrWhenEverySenderIsGone) {
    EngineFixture f;
    auto [tx, rx] = engine_channel();
    // The lambda takes its objects as parameters and captures nothing. A coroutine's parameters
    // live in its own frame, while captures would live in the closure object, which would then
    // have to outlive each suspension.
    auto shutdown_reply =
        f.runtime.block_on([](Engine& engine, EngineSender tx, EngineReceiver rx) -> rt::Awaitable<bool> {
            auto loop = rt::spawn(co_await rt::asio::this_coro::executor, engine.run(std::move(rx)));
            auto [ack, acked] = rt::oneshot<std::monostate>();
            // Named first: g++ 12 destroys temporaries of a co_await expression twice.
            Envelope shutdown(envelope::Shutdown{std::move(ack)});
            co_await tx.send(std::move(shutdown));
            auto answered = co_await acked.recv();
            // The 5 s bound turns a loop that ignores the shutdown into a failed expectation
            // instead of a test that never returns.
            bool ended = co_await loop.wait_for(5s);
            EXPECT_TRUE(answered.has_value());
            EXPECT_TRUE(ended);
            if (ended && loop.error()) ADD_FAILURE() << kivo::message_of(loop.error());
            co_return answered.has_value() && ended;
        }(*f.engine, tx, std::move(rx)));
    // The sender was passed in as a copy and the outer one still exists here, so the loop ended
    // because of the shutdown message and not for want of senders.
    EXPECT_TRUE(shutdown_reply);

    Engine second(f.app, true);
    auto [tx2, rx2] = engine_channel();
    // This time the only sender is moved in and destroyed inside the coroutine. The receiver then
    // has nobody left to hear from, and run() must return without any shutdown message.
    auto ended = f.runtime.block_on([](Engine& engine, EngineSender tx, EngineReceiver rx) -> rt::Awaitable<bool> {
        auto loop = rt::spawn(co_await rt::asio::this_coro::executor, engine.run(std::move(rx)));
        { auto gone = std::move(tx); }
        co_return co_await loop.wait_for(5s);
    }(second, std::move(tx2), std::move(rx2)));
    EXPECT_TRUE(ended);
}

// Another program inside a write transaction on the history (a database
// browser with unsaved edits, a sqlite3 shell): the road's saves and the
// performance row cost it no wait, the status says why the history waits,
// and once the transaction ends every session is saved as last issued, in
// order; a step that must be on the disk first is refused at once.
TEST(EnginePersist, AnotherProgramsWriteLockCostsTheRoadNoWaitAndItsSessionsAreSavedOnceItEnds) {
    test::LogCapture logs;
    EngineFixture f;
    auto settings = config::Settings::defaults();
    settings.history_enabled = true;
    f.engine->live().session = store::SessionRecord::create("before", settings, Json::object());
    // Creates the history file with one row. The other program needs a file to lock, and the row
    // count of 1 checked further down is this session.
    ASSERT_TRUE(f.on(f.engine->persist()));

    const auto file = f.paths.data_dir / "history.sqlite3";
    // Optional, so that reset() can close the connection at a chosen point in the test.
    std::optional<store::sqlite::Connection> outside =
        store::sqlite::Connection::open(file, store::database::kBusyTimeoutMs);
    // BEGIN IMMEDIATE takes SQLite's write lock at once, before anything is written. Other
    // connections can still read, so the test can count rows while every write is kept out.
    outside->exec("BEGIN IMMEDIATE");
    const std::vector<std::string> ids = {"locked-1", "locked-2", "locked-3"};
    for (const auto& id : ids) {
        auto record = store::SessionRecord::create(id, settings, Json::object());
        f.engine->live().session = record;
        f.engine->live().capture_mode = "cold";
        for (const char* text : {"partial", "final"}) {
            f.engine->live().session->raw_text = std::string(text) + " " + id;
            const auto started = rt::Clock::now();
            // True although nothing has reached the disk: under the lock an ordinary save is
            // accepted into a line in memory. A caller that needs the row on the disk must ask for
            // Durability::OnDisk.
            EXPECT_TRUE(f.on(f.engine->persist()));
            EXPECT_LT(rt::Clock::now() - started, 1s) << "a save waited for the lock";
        }
        const auto started = rt::Clock::now();
        f.on(f.engine->persist_performance());
        EXPECT_LT(rt::Clock::now() - started, 1s) << "the performance row waited for the lock";
    }
    EXPECT_EQ(f.status().message, kHistoryLocked);
    f.on(f.engine->phase(Phase::Idle));
    EXPECT_EQ(f.status().message, kHistoryLocked);
    auto locked = logs.events("history_locked");
    // Six saves and three performance rows ran into the lock, but one event is logged for the
    // whole time it was held.
    ASSERT_EQ(locked.size(), 1u);
    const std::string error = locked[0]["fields"]["error"];
    EXPECT_NE(error.find(file.string() + " is locked by another program (database is locked)"), std::string::npos)
        << error;
    EXPECT_EQ(logs.count("archive_write_failed"), 0);
    {
        // A voice action's plan must be on the disk before anything of it runs.
        const auto started = rt::Clock::now();
        f.engine->live().session = store::SessionRecord::create("action", settings, Json::object());
        // A save with OnDisk is refused instead of put in line. Its false is final: the "action"
        // session must be missing even after the lock has gone, or the history would show an
        // action that was never allowed to run.
        EXPECT_FALSE(f.on(f.engine->persist(Engine::Durability::OnDisk)));
        EXPECT_LT(rt::Clock::now() - started, 1s);
    }
    EXPECT_EQ(store::list_records(f.paths).size(), 1u) << "nothing can have been written under the lock";

    outside->exec("COMMIT");
    outside.reset();
    // Three performance rows are expected, one for each locked session; "before" never had one
    // written. They are polled for because the line is worked off in the background once the lock
    // is free.
    ASSERT_TRUE(test::eventually([&] { return f.on(f.app.repository.performance(10)).size() == ids.size(); }, 10s));
    EXPECT_FALSE(f.engine->history_held());
    for (const auto& id : ids) {
        auto stored = store::read_full_record(f.paths, id);
        ASSERT_TRUE(stored) << id;
        // Each session was put in line twice, with "partial" and then "final" text, and the row
        // must hold the later of the two.
        EXPECT_EQ(stored->raw_text, "final " + id);
    }
    EXPECT_FALSE(store::read_full_record(f.paths, "action"));
    // The lock message goes away with the lock and without a phase change, so an idle status does
    // not keep warning about a history that is up to date.
    EXPECT_EQ(f.status().message, std::nullopt);
    EXPECT_EQ(logs.count("history_lock_released"), 1);
    f.on(f.engine->phase(Phase::Idle));
    EXPECT_EQ(f.status().message, std::nullopt);
}

// A start while another program held the history's write lock put its own
// history work off: the engine runs it first in the save line, so the
// sessions dictated meanwhile are saved after it, once the lock goes.
TEST(EnginePersist, StartUpWorkPutOffByALockRunsFirstInLineOnceItGoes) {
    test::LogCapture logs;
    EngineFixture f;
    auto settings = config::Settings::defaults();
    settings.history_enabled = true;
    store::save_session_record(f.paths, store::SessionRecord::create("old", settings, Json::object()), std::nullopt,
                               100, false);
    const auto file = f.paths.data_dir / "history.sqlite3";
    std::optional<store::sqlite::Connection> outside =
        store::sqlite::Connection::open(file, store::database::kBusyTimeoutMs);
    outside->exec("BEGIN IMMEDIATE");

    // The counters are shared because the work is copied into the engine's line and runs there
    // later, apart from this scope.
    auto ran = std::make_shared<std::atomic<int>>(0);
    auto saw_new = std::make_shared<std::atomic<bool>>(false);
    auto work = [ran, saw_new](store::database::Kept& history, const store::AudioInUse&) {
        store::delete_record(history, "old");  // a write: fails while the lock holds
        *saw_new = store::database::exists(history.connection(), "new");
        // Counted last, so an attempt that throws at the delete does not count. After the failed
        // first try the number is still 0, and the 1 at the end means one complete run.
        ++*ran;
    };
    std::exception_ptr failure;
    try {
        store::database::Kept history(f.paths);
        // The outside connection never lets go during this attempt, so a short wait of 50 ms
        // brings the failure on quickly.
        history.set_busy_timeout(50);
        work(history, {});
    } catch (...) {
        failure = std::current_exception();
    }
    ASSERT_TRUE(failure);
    ASSERT_EQ(*ran, 0);
    // The work has to be in the line before recover_behind() starts it. The stored failure goes
    // with it, and since that failure is a lock, the engine reports the history as locked and not
    // as broken.
    f.app.history_line->defer(DeferredHistoryWork{.run = work, .failure = failure});
    f.on(f.engine->recover_behind());
    EXPECT_TRUE(f.engine->history_held());
    EXPECT_EQ(f.status().message, kHistoryLocked);
    ASSERT_EQ(logs.count("history_locked"), 1);

    f.engine->live().session = store::SessionRecord::create("new", settings, Json::object());
    const auto started = rt::Clock::now();
    EXPECT_TRUE(f.on(f.engine->persist()));
    EXPECT_LT(rt::Clock::now() - started, 1s) << "the save waited for the lock";

    outside->exec("COMMIT");
    outside.reset();
    // Waiting for "new" also waits for the put-off work, since that stands before it in the line.
    // The counters can therefore be read directly afterwards.
    ASSERT_TRUE(test::eventually([&] { return store::read_full_record(f.paths, "new").has_value(); }, 10s));
    EXPECT_EQ(*ran, 1);
    EXPECT_FALSE(*saw_new) << "the put-off work runs before the sessions dictated meanwhile";
    EXPECT_FALSE(store::read_full_record(f.paths, "old"));
    EXPECT_EQ(logs.count("history_recovery_finished"), 1);
    // Polled separately: the row of "new" can be in the file a moment before the engine takes the
    // lock message down.
    EXPECT_TRUE(test::eventually([&] { return f.status().message == std::nullopt; }, 10s));
}

// Sessions that keep their audio, dictated under another program's lock:
// their recordings are in the archive long before their rows are in the
// file. The first save after the lock, which prunes the archive of
// recordings without a row, leaves those of the sessions still in line.
TEST(EnginePersist, RecordingsOfSessionsWaitingInLineAreNoOrphans) {
    test::LogCapture logs;
    EngineFixture f;
    auto settings = config::Settings::defaults();
    settings.history_enabled = true;
    settings.archive_enabled = true;
    store::save_session_record(f.paths, store::SessionRecord::create("old", settings, Json::object()), std::nullopt,
                               100, false);
    std::optional<store::sqlite::Connection> outside =
        store::sqlite::Connection::open(f.paths.data_dir / "history.sqlite3", store::database::kBusyTimeoutMs);
    outside->exec("BEGIN IMMEDIATE");
    const std::vector<std::string> ids = {"kept-1", "kept-2", "kept-3"};
    for (const auto& id : ids) {
        auto wav = store::audio_path(f.paths, id);
        // The recording is written before its session is saved, as in a real dictation. From here
        // until the row lands the file looks like an orphan to anything that compares the archive
        // with the rows alone.
        test::write_file(wav, "RIFF " + id);
        f.engine->live().session = store::SessionRecord::create(id, settings, Json::object());
        f.engine->live().pending_audio = wav;
        EXPECT_TRUE(f.on(f.engine->persist()));
    }
    // A settings change may prune between the saves of the line too.
    outside->exec("COMMIT");
    outside.reset();
    // Runs while the line may still hold unsaved sessions. The limit of 100 is far above the four
    // sessions here, so the rule about recordings without a row is the one that could remove a
    // file, and it has to spare those still in line.
    f.on(f.app.repository.prune(100));
    // The three waiting sessions and "old" make four rows; when all are there the line is empty
    // and every prune between its saves has happened.
    ASSERT_TRUE(test::eventually([&] { return store::list_records(f.paths).size() == ids.size() + 1; }, 10s));
    for (const auto& id : ids) {
        EXPECT_EQ(test::read_file(store::audio_path(f.paths, id)), "RIFF " + id) << id;
        EXPECT_TRUE(store::read_full_record(f.paths, id)->audio_retained) << id;
    }
    EXPECT_EQ(logs.count("archive_write_failed"), 0);
}

// A history file that is itself at fault is named in the status and the log
// with its cause, instead of sending the user to the disk space.
TEST(EnginePersist, AFailedSaveNamesTheFileAndItsCause) {
    test::LogCapture logs;
    EngineFixture f;
    auto settings = config::Settings::defaults();
    settings.history_enabled = true;
    f.engine->live().session = store::SessionRecord::create("damaged", settings, Json::object());
    const auto file = f.paths.data_dir / "history.sqlite3";
    // No save has been made by this fixture, so the directory may not exist yet and is created for
    // the bad file.
    fs::create_directories(f.paths.data_dir);
    // 4096 bytes of the letter x do not begin with the header of a SQLite file, so SQLite reports
    // that the file is not a database. This is a fault of the file itself, and neither a lock to
    // wait for nor a full disk.
    test::write_file(file, std::string(4096, 'x'));
    EXPECT_FALSE(f.on(f.engine->persist()));
    const std::string cause =
        file.string() + " is damaged (file is not a database); move it away to start with an empty history";
    // The status and the log carry the same cause, with the path and the advice; the status adds a
    // few words in front to say what failed.
    EXPECT_EQ(f.status().message, "Could not save history: " + cause);
    auto failed = logs.events("archive_write_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["fields"]["error"], cause);
}

}  // namespace
}  // namespace kivo::daemon::engine
