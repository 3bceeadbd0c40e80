// Pasting again: the held result (`kivo paste`), the last dictation after a
// double tap, and the copy actions, against a recorded desktop. Gesture
// instants are injected as the dispatcher stamps them.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "core/error.hpp"
#include "core/timefmt.hpp"
#include "daemon/dispatch.hpp"
#include "daemon/engine/engine.hpp"
#include "engine_fakes.hpp"
#include "engine_rig.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "support/support.hpp"

namespace kivo::daemon::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rt = kivo::runtime;
using protocol::Action;
using protocol::Phase;

// One record for each call of `paste`. The fields stand in the order in which
// `PasteDesktop::paste` fills them with a braced list, so a field added or moved here must be
// added or moved there as well.
struct Pasted {
    std::string text;
    std::string shortcut;
    bool submit;
    bool private_paste;
};

// The desktop as the engine sees it: a field the test chooses, and every
// paste, copy and submap recorded.
class PasteDesktop final : public desktop_port::DesktopPort {
public:
    // The read is counted even when the report says that no field is available, so `field_reads()`
    // tells whether the engine asked at all. `co_return` copies the member, which lets the same
    // report answer several reads.
    rt::Awaitable<Json> focused_text() override {
        std::lock_guard lock(mutex_);
        ++field_reads_;
        co_return field_;
    }
    rt::Awaitable<Json> context(bool) override { co_return Json::object(); }
    rt::Awaitable<Json> active_target() override { co_return Json::object(); }
    rt::Awaitable<Json> collect_context(Json, std::vector<std::string>) override { co_return Json::object(); }
    rt::Awaitable<void> submap(std::string name) override {
        std::lock_guard lock(mutex_);
        submaps_.push_back(std::move(name));
        co_return;
    }
    rt::Awaitable<void> copy(std::string text) override {
        std::lock_guard lock(mutex_);
        copies_.push_back(std::move(text));
        co_return;
    }
    // The event is awaited before the mutex is taken, because a coroutine must not suspend while
    // it holds a `lock_guard`: it could resume on another thread. The call is recorded before the
    // error is thrown, so a failed paste still shows up in `pastes()`. The error is copied out so
    // that the throw happens after the lock is gone.
    rt::Awaitable<void> paste(std::string text, std::string shortcut, bool submit, bool private_paste,
                              desktop_port::CancelFlag, std::optional<rt::Event> ready, std::optional<Json>) override {
        if (ready) co_await ready->wait();
        std::optional<std::string> failure;
        {
            std::lock_guard lock(mutex_);
            pastes_.push_back({std::move(text), std::move(shortcut), submit, private_paste});
            failure = paste_error_;
        }
        if (failure) throw Error(*failure);
        co_return;
    }
    // Pasting into a named window has no place in these tests. `ADD_FAILURE` marks the running
    // test as failed but lets the coroutine return normally, so the engine's flow still comes to
    // its end.
    rt::Awaitable<void> paste_into(std::string, std::string, std::string, bool, bool,
                                   desktop_port::CancelFlag) override {
        ADD_FAILURE() << "a paste again goes to the window that has focus now";
        co_return;
    }
    rt::Awaitable<void> focus_window(std::string) override { co_return; }
    rt::Awaitable<void> focus_window_with_title(std::string) override { co_return; }
    rt::Awaitable<void> close_window_with_title(std::string) override { co_return; }
    rt::Awaitable<bool> has_window_with_title(std::string) override { co_return false; }
    void open(std::uint16_t, std::string) override {}

    void field(Json report) {
        std::lock_guard lock(mutex_);
        field_ = std::move(report);
    }
    void paste_fails(std::string error) {
        std::lock_guard lock(mutex_);
        paste_error_ = std::move(error);
    }
    // The readers return copies made under the lock, so a test can go through the list while a
    // coroutine of the engine may still append to the member.
    std::vector<Pasted> pastes() {
        std::lock_guard lock(mutex_);
        return pastes_;
    }
    std::vector<std::string> copies() {
        std::lock_guard lock(mutex_);
        return copies_;
    }
    std::vector<std::string> submaps() {
        std::lock_guard lock(mutex_);
        return submaps_;
    }
    int field_reads() {
        std::lock_guard lock(mutex_);
        return field_reads_;
    }

private:
    std::mutex mutex_;
    // The report a test gets when it chooses no field. With it the text is pasted as it is,
    // without fitting, so tests that are not about the field can expect the stored text unchanged.
    Json field_ = Json{{"reason", "socket_unavailable"}, {"status", "unavailable"}};
    std::optional<std::string> paste_error_;
    std::vector<Pasted> pastes_;
    std::vector<std::string> copies_;
    std::vector<std::string> submaps_;
    int field_reads_ = 0;
};

// A focused field holding "end" with the caret after it.
Json field_after_end() {
    // Cursor and anchor are both 3, the length of "end", and the selection is empty: a bare caret
    // right behind a word. Text inserted there gets a space in front, so "Hello world." is
    // expected as " Hello world." wherever this report is used.
    return Json{{"schema_version", 1},     {"focused", true},   {"valid", true},   {"program", "kitty"},
                {"frontend", "atspi"},     {"text", "end"},     {"cursor", 3},     {"anchor", 3},
                {"selection", ""},         {"timestamp_ms", 1}, {"focus_generation", 1}, {"revision", 1},
                {"sensitive", false}};
}

struct Desk : EngineRig<PasteDesktop> {
    explicit Desk(bool headless = false) : EngineRig(headless) {}


    // A finished dictation in the history, `minutes` old.
    store::SessionRecord stored(std::string id, int minutes, std::string raw,
                                std::optional<std::string> corrected = std::nullopt,
                                std::string status = "output_attempted") {
        // Builds the record but does not write it; a test passes it to `save` or makes it the live
        // session. The default status, `output_attempted`, is one that may be pasted again, while
        // tests pass `held`, `incomplete` or `settings_command` to get records that are passed
        // over.
        auto r = store::SessionRecord::create(std::move(id), config::Settings::defaults(), Json::object());
        // The age decides which dictation counts as the last one: a record with 5 minutes is newer
        // than one with 30, whatever the order in which they were saved.
        r.created_at = format_rfc3339(std::chrono::system_clock::now() - std::chrono::minutes(minutes));
        r.status = std::move(status);
        r.delivery = "paste_attempted";
        r.raw_text = std::move(raw);
        r.corrected_text = std::move(corrected);
        return r;
    }
    // Writes straight to the repository and not through `engine->persist()`, so the row is in the
    // file when this returns and the engine's live session is not touched.
    void save(store::SessionRecord r) { on(app.repository.save_session(std::move(r), std::nullopt, 1000)); }
    std::optional<store::SessionRecord> row(std::string id) { return on(app.repository.detail(std::move(id))); }

    // The capture that a press started at `pressed`, saved as the capture
    // start saves it; its WAV file where the settings put it.
    fs::path tapped_capture(rt::TimePoint pressed, bool archive = false) {
        // The archive choice goes into this record's own settings and decides where the WAV lies.
        // The engine's current settings stay as they are.
        auto settings = config::Settings::defaults();
        settings.archive_enabled = archive;
        auto r = store::SessionRecord::create("tapped", settings, Json::object());
        r.status = "recording";
        auto wav = archive ? store::audio_path(paths, "tapped") : paths.runtime_dir / "tapped.wav";
        fs::create_directories(wav.parent_path());
        test::write_file(wav, "RIFF");
        // The record is moved into the live state, so everything after this line has to go through
        // `engine->live()`. `persist()` below takes no record, so the session must be in place
        // before it is called.
        engine->live().session = std::move(r);
        engine->live().pending_audio = wav;
        engine->live().capture_mode = "warm";
        // The fake capture shares the `stops` counter with the test. The count can therefore still
        // be read after the engine has dropped the recording and destroyed the capture with it.
        engine->live().recording =
            capture::Recording{std::make_unique<FakeCapture>(0.1f, false, 100, stops), pressed, "warm", false};
        on(engine->persist());
        // The press is entered by hand with the injected instant. The later `Release` is measured
        // from it, so a release at `pressed + 200ms` is a tap however long the test itself takes.
        engine->live().timing.pressed(pressed);
        // No real capture start ran, so the published status has to be brought in line with the
        // live state by hand.
        set_status([](Status& s) {
            s.phase = Phase::Recording;
            s.session_id = "tapped";
        });
        return wav;
    }

    std::shared_ptr<std::atomic<int>> stops = std::make_shared<std::atomic<int>>(0);
};


// Replies are compared as whole JSON objects, so a test that uses this checks the exact wording of
// the error and that the reply has no further keys.
Json refused(const char* text) { return Json{{"ok", false}, {"error", text}}; }

// ---------------------------------------------------------------------------
// The double tap.

TEST(DoubleTap, ThrowsTheTappedCaptureAwayAndPastesTheLastDictationAgain) {
    // The WAV lies in the runtime directory in the first round and at the archive path in the
    // second. A discarded tap must remove it from both.
    for (bool archive : {false, true}) {
        test::LogCapture logs;
        Desk d;
        // Raw and corrected text differ, so the expected "Hello world." shows that the correction
        // is what gets pasted.
        d.save(d.stored("earlier", 5, "hello world", "Hello world."));
        auto t = rt::Clock::now();
        auto wav = d.tapped_capture(t, archive);
        // A background task of the tapped session, and its late result.
        auto* scope = d.on(d.engine->scope());
        // Sleeps for an hour, so if it ends within the 5 s allowed below it can only have been
        // aborted with the session's scope.
        auto straggler = scope->spawn(rt::sleep_for(1h));
        // The row has to exist before the gestures; otherwise its absence afterwards would prove
        // nothing.
        ASSERT_TRUE(d.row("tapped"));

        // The release comes 200 ms after the press and makes it a tap. The second press follows at
        // 600 ms, which is 600 - 200 = 400 ms after the release, the last instant that still
        // counts as a double tap.
        EXPECT_EQ(d.request(Action::Release, t + 200ms), kOk);
        EXPECT_EQ(d.request(Action::Press, t + 600ms), kOk);

        auto pastes = d.desktop->pastes();
        ASSERT_EQ(pastes.size(), 1u);
        EXPECT_EQ(pastes[0].text, "Hello world.");
        EXPECT_EQ(pastes[0].shortcut, config::Settings::defaults().paste_shortcut);
        EXPECT_FALSE(pastes[0].submit);
        EXPECT_TRUE(pastes[0].private_paste);
        auto s = d.status();
        EXPECT_EQ(s.phase, Phase::Idle);
        EXPECT_EQ(s.message, std::nullopt);
        // The text stays pending after a successful paste, so it can still be copied although the
        // phase is back to idle.
        EXPECT_EQ(s.pending_text, "Hello world.");
        EXPECT_EQ(s.session_id, std::nullopt);

        EXPECT_EQ(*d.stops, 1) << "the tapped capture is stopped";
        EXPECT_FALSE(d.engine->live().recording.has_value());
        EXPECT_FALSE(d.engine->session());
        EXPECT_FALSE(d.row("tapped")) << "its history row is deleted";
        EXPECT_FALSE(fs::exists(wav)) << "its audio is deleted, archive " << archive;
        EXPECT_TRUE(d.on(straggler.wait_for(5s))) << "its tasks are aborted";
        // An event that carries the discarded id must be turned away, or a late result could bring
        // the thrown-away session back.
        EXPECT_FALSE(d.engine->accepts_pipeline_event("tapped"));
        // Both marks are cleared, so the next press starts afresh and is not measured against the
        // tap that was just used up.
        EXPECT_FALSE(d.engine->live().timing.last_tap_at);
        EXPECT_FALSE(d.engine->live().timing.tap_deadline);

        auto source = d.row("earlier");
        ASSERT_TRUE(source);
        // The paste again is noted on the dictation it came from, under `redeliveries`; it does
        // not become a session of its own. The row is read back from the repository, so this
        // checks what was really stored.
        auto redeliveries = source->context["redeliveries"];
        ASSERT_EQ(redeliveries.size(), 1u);
        EXPECT_EQ(redeliveries[0]["delivered_text"], "Hello world.");
        EXPECT_EQ(redeliveries[0]["status"], "attempted");
        EXPECT_TRUE(parse_rfc3339(redeliveries[0]["timestamp"].get<std::string>()));
        EXPECT_EQ(d.on(d.app.repository.performance(10)).size(), 0u) << "nothing is saved for the tapped session";
        EXPECT_EQ(d.desktop->submaps(), std::vector<std::string>{}) << "the paste handles its own submap";
    }
}

// Another program holds a write transaction on the history while a
// dictation waits in the save line: a double tap pastes that dictation at
// once, throws only the tapped capture away, and once the lock goes the
// dictation is saved with its paste again and the tapped row never appears.
TEST(DoubleTap, UnderAnotherProgramsLockItPastesTheWaitingDictationAndLosesNothing) {
    test::LogCapture logs;
    Desk d;
    d.save(d.stored("first", 5, "First one."));
    const auto file = d.paths.data_dir / "history.sqlite3";
    // A second connection to the same file stands for the other program. It is an `optional` so
    // that the test can close it at a chosen moment by resetting it.
    std::optional<store::sqlite::Connection> outside =
        store::sqlite::Connection::open(file, store::database::kBusyTimeoutMs);
    // `BEGIN IMMEDIATE` takes SQLite's write lock at once, without writing anything. Other
    // connections can still read but cannot write, which is why the list below can still show
    // "first".
    outside->exec("BEGIN IMMEDIATE");

    // "Second one." is pasted and waits in line; the engine still holds it
    // as its last session when the tap starts the next.
    d.engine->live().session = d.stored("second", 1, "Second one.");
    // `persist()` succeeds although the file cannot be written: the record is taken into the save
    // line, and `history_held()` reports that something is waiting.
    EXPECT_TRUE(d.on(d.engine->persist()));
    ASSERT_TRUE(d.engine->history_held());
    auto t = rt::Clock::now();
    // This replaces the live session, so from here on "Second one." is found neither in the file
    // nor in the live state, just in the save line. The source of the paste has to be looked up
    // there too.
    d.tapped_capture(t);

    // The gestures use injected instants, but this measures real time: a gesture that waited for
    // the busy timeout would go past the 2 s limit.
    const auto started = rt::Clock::now();
    EXPECT_EQ(d.request(Action::Release, t + 200ms), kOk);
    EXPECT_EQ(d.request(Action::Press, t + 600ms), kOk);
    // The lock's own wait is 5 s; the paste again needs none of it.
    EXPECT_LT(rt::Clock::now() - started, 2s);
    auto pastes = d.desktop->pastes();
    ASSERT_EQ(pastes.size(), 1u);
    EXPECT_EQ(pastes[0].text, "Second one.");
    // Copy-last and the tray's list see it too, still under the lock.
    EXPECT_EQ(d.request(Action::CopyLastTranscription), kOk);
    EXPECT_EQ(d.desktop->copies(), std::vector<std::string>{"Second one."});
    // The list joins the waiting record with the stored one, newest first: "second" is 1 minute
    // old, "first" is 5. The tapped capture is gone from it although its row was also held back by
    // the lock.
    auto recent = d.on(daemon::recent_eligible_dictations(d.app, std::nullopt, 10));
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[0].id, "second");
    EXPECT_EQ(recent[1].id, "first");
    EXPECT_EQ(d.status().message, kHistoryLocked);
    // `list_records` looks at the stored rows and not at the save line, so the one record is
    // "first".
    EXPECT_EQ(store::list_records(d.paths).size(), 1u) << "nothing written under the lock";

    outside->exec("COMMIT");
    outside.reset();
    // The release of the lock is noticed in the background, so the test polls. It waits for the
    // `redeliveries` key and not just for the row, since the row alone would not show that the
    // paste again was saved as well.
    ASSERT_TRUE(test::eventually([&] {
        auto second = d.row("second");
        return second && second->context.contains("redeliveries");
    }, 10s)) << "the waiting dictation is saved, with its paste again";
    auto second = d.row("second");
    EXPECT_EQ(second->raw_text, "Second one.");
    EXPECT_EQ(second->context["redeliveries"].size(), 1u);
    EXPECT_FALSE(d.row("tapped")) << "the tapped capture's row never reaches the file";
    // The held flag and the message may clear a little after the row appears, so these are polled
    // too instead of being checked once.
    EXPECT_TRUE(test::eventually([&] { return !d.engine->history_held(); }, 10s));
    EXPECT_TRUE(test::eventually([&] { return d.status().message == std::nullopt; }, 10s));
    EXPECT_TRUE(d.app.history_line->empty());
    EXPECT_EQ(logs.count("history_lock_released"), 1);
    EXPECT_EQ(logs.count("redelivery_history_write_failed"), 0);
}

// The daemon stops while the lock still holds: each waiting write tries once
// more, and the sessions that could not be saved are named in the log.
TEST(SaveLine, AStopUnderTheLockNamesEverySessionItDrops) {
    test::LogCapture logs;
    Desk d;
    d.save(d.stored("saved", 5, "Saved before."));
    const auto file = d.paths.data_dir / "history.sqlite3";
    std::optional<store::sqlite::Connection> outside =
        store::sqlite::Connection::open(file, store::database::kBusyTimeoutMs);
    outside->exec("BEGIN IMMEDIATE");
    // Each session is persisted twice with a change of status in between, which makes four
    // requests for two ids. The log must still name each id once, so the drops are counted by
    // session and not by request.
    for (const char* id : {"waiting-1", "waiting-2"}) {
        d.engine->live().session = d.stored(id, 1, std::string("Text of ") + id);
        EXPECT_TRUE(d.on(d.engine->persist()));
        d.engine->live().session->status = "output_attempted";
        EXPECT_TRUE(d.on(d.engine->persist()));
    }
    // The test calls the engine's closing step directly. The lock is still held, so the last try
    // fails for both sessions, and they are reported in the order in which they began to wait.
    d.on(d.engine->finish_line());
    auto dropped = logs.events("unsaved_session_dropped");
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0]["fields"]["session_id"], "waiting-1");
    EXPECT_EQ(dropped[1]["fields"]["session_id"], "waiting-2");
    // The lock goes after the line is finished. The single row counted below shows that a dropped
    // session is not written later after all.
    outside->exec("ROLLBACK");
    outside.reset();
    EXPECT_EQ(store::list_records(d.paths).size(), 1u);

    // Released before the stop: the last try saves them, nothing is dropped.
    test::LogCapture again;
    // A second desk with its own data directory, together with its own log capture, so the two
    // drops from the first half do not count here.
    Desk e;
    e.save(e.stored("saved", 5, "Saved before."));
    outside.emplace(store::sqlite::Connection::open(e.paths.data_dir / "history.sqlite3", store::database::kBusyTimeoutMs));
    outside->exec("BEGIN IMMEDIATE");
    e.engine->live().session = e.stored("waiting", 1, "Waiting.");
    EXPECT_TRUE(e.on(e.engine->persist()));
    // The lock is gone before `finish_line()`, so the waiting session can be saved. The checks
    // hold whether a background retry or the last try gets to it first.
    outside->exec("COMMIT");
    outside.reset();
    e.on(e.engine->finish_line());
    EXPECT_EQ(again.count("unsaved_session_dropped"), 0);
    EXPECT_TRUE(e.row("waiting"));
}

// The window is counted from the release, not from the first press, and its end belongs to it:
// with a release at `t + 200ms`, an action at `t + 600ms` pastes and one at `t + 601ms` does not.
// `ExecutePress` is no second tap even at 100 ms.
TEST(DoubleTap, OnlyAPressOrStopWithin400msOfTheTapsReleaseCounts) {
    struct Case {
        const char* name;
        Action action;
        std::chrono::milliseconds after_release;
        bool double_tap;
    } cases[] = {
        {"press at 400 ms", Action::Press, 400ms, true},
        {"press at 401 ms", Action::Press, 401ms, false},
        {"stop at 400 ms", Action::Stop, 400ms, true},
        {"stop at 401 ms", Action::Stop, 401ms, false},
        {"execute-press at 100 ms", Action::ExecutePress, 100ms, false},
    };
    for (const auto& c : cases) {
        Desk d;
        d.save(d.stored("earlier", 5, "Hello world."));
        auto t = rt::Clock::now();
        d.tapped_capture(t);
        EXPECT_EQ(d.request(Action::Release, t + 200ms), kOk) << c.name;
        // The instants may lie ahead of the real clock. They are passed in with the request, so
        // the test tells 400 from 401 ms without sleeping.
        EXPECT_EQ(d.request(c.action, t + 200ms + c.after_release), kOk) << c.name;
        // The capture is stopped exactly once either way, whether it is thrown away or ends as a
        // plain stop.
        EXPECT_EQ(*d.stops, 1) << c.name;
        EXPECT_EQ(d.desktop->pastes().size(), c.double_tap ? 1u : 0u) << c.name;
        if (c.double_tap) {
            EXPECT_FALSE(d.row("tapped")) << c.name;
        } else {
            // A plain stop: the capture (too short here) ends as a session of its own.
            ASSERT_TRUE(d.engine->session()) << c.name;
            // The session stays with the engine and is marked `empty`, in contrast to a double
            // tap, which leaves neither session nor row.
            EXPECT_EQ(d.engine->session()->status, "empty") << c.name;
            EXPECT_EQ(d.status().message, "Recording too short; nothing sent.") << c.name;
        }
    }
}

// There is no recording to throw away here. The tapped session is finished and still the live one,
// so it is skipped as a source although it is the newer record (1 minute against 10), and the
// engine lets go of it without deleting its row.
TEST(DoubleTap, AStopAfterTheTappedDictationEndedKeepsItsRowAndPastesTheOneBefore) {
    Desk d;
    d.save(d.stored("before", 10, "The one before."));
    auto ended = d.stored("tapped", 1, "Just finished.");
    d.save(ended);
    d.engine->live().session = ended;
    auto t = rt::Clock::now();
    // Sets the release of the tap directly, in place of a press and release; the stop 300 ms later
    // falls within the 400 ms.
    d.engine->live().timing.last_tap_at = t;
    EXPECT_EQ(d.request(Action::Stop, t + 300ms), kOk);
    auto pastes = d.desktop->pastes();
    ASSERT_EQ(pastes.size(), 1u);
    EXPECT_EQ(pastes[0].text, "The one before.");
    EXPECT_FALSE(d.engine->session());
    auto kept = d.row("tapped");
    ASSERT_TRUE(kept) << "a session that already ended keeps its row";
    EXPECT_EQ(kept->status, "output_attempted");
}

TEST(DoubleTap, NothingToPasteStillDiscardsAndSucceeds) {
    for (bool unreadable : {false, true}) {
        Desk d;
        auto t = rt::Clock::now();
        d.tapped_capture(t);
        if (unreadable) {
            // Puts a plain file where the data directory was, so the history cannot be opened. The
            // gesture must end just as it does with an empty history: reply ok, phase idle and the
            // same message.
            fs::remove_all(d.paths.data_dir);
            test::write_file(d.paths.data_dir, "not a directory");
        }
        EXPECT_EQ(d.request(Action::Release, t + 100ms), kOk);
        EXPECT_EQ(d.request(Action::Press, t + 300ms), kOk) << "unreadable " << unreadable;
        auto s = d.status();
        EXPECT_EQ(s.phase, Phase::Idle);
        EXPECT_EQ(s.message, "No previous transcription is available to paste.");
        EXPECT_EQ(s.pending_text, std::nullopt);
        // No paste ran that could leave the submap, so the engine resets it itself. After a
        // successful double tap this list stays empty.
        EXPECT_EQ(d.desktop->submaps(), std::vector<std::string>{"reset"});
        EXPECT_TRUE(d.desktop->pastes().empty());
        EXPECT_FALSE(d.engine->session());
        // The history can be listed in the readable round alone; in the other one the database is
        // gone.
        if (!unreadable) { EXPECT_TRUE(d.on(d.app.repository.list()).empty()) << "the tapped row is deleted"; }
    }
}

// Going from the newest, `incomplete` (5 minutes), the settings command (10) and the replay (20)
// are passed over, and the 30-minute record is taken before the 60-minute one. Each skipped record
// is newer than the source, so a missing filter would change the pasted text.
TEST(DoubleTap, TheSourceIsTheNewestEligibleDictationWithItsBestText) {
    Desk d;
    d.save(d.stored("old", 60, "Older words."));
    d.save(d.stored("source", 30, "raw words", " \n"));  // blank correction: the raw text
    auto replay = d.stored("replayed", 20, "Replayed words.", std::nullopt, "held");
    replay.context = Json{{"replay", true}};
    d.save(replay);
    d.save(d.stored("command", 10, "open settings", std::nullopt, "settings_command"));
    d.save(d.stored("incomplete", 5, "half a sen", std::nullopt, "incomplete"));
    auto t = rt::Clock::now();
    d.tapped_capture(t);
    // Changed while the tapped capture ran: the paste takes the settings of now.
    d.settings([](config::Settings& s) {
        // The shortcut is written with odd spacing to show that it reaches the desktop unchanged.
        // The tapped session still carries the default settings, so the values seen below cannot
        // come from it.
        s.paste_shortcut = "ctrl , v";
        s.private_clipboard_enabled = false;
    });
    EXPECT_EQ(d.request(Action::Release, t + 100ms), kOk);
    EXPECT_EQ(d.request(Action::Press, t + 200ms), kOk);
    auto pastes = d.desktop->pastes();
    ASSERT_EQ(pastes.size(), 1u);
    EXPECT_EQ(pastes[0].text, "raw words");
    EXPECT_EQ(pastes[0].shortcut, "ctrl , v");
    EXPECT_FALSE(pastes[0].private_paste);
    EXPECT_EQ(d.status().pending_text, "raw words");
}

// Two texts are kept apart: the fitted " Hello world." is what is pasted and recorded as
// delivered, while the pending text stays "Hello world.". A later paste can then be fitted afresh
// to another field without piling up spaces.
TEST(DoubleTap, TheFieldFitsTheInsertionButTheHeldTextStaysTheStoredOne) {
    test::LogCapture logs;
    Desk d;
    d.settings([](config::Settings& s) { s.focused_text_enabled = true; });
    d.desktop->field(field_after_end());
    d.save(d.stored("earlier", 5, "Hello world."));
    auto t = rt::Clock::now();
    d.tapped_capture(t);
    auto observer = edit_observation::Observer::without_snapshot("Earlier paste.");
    ASSERT_TRUE(observer);
    // A watch left over from an earlier paste. The new delivery must end it, because the text it
    // follows is no longer the last thing inserted.
    d.engine->live().edit_watch =
        edit_watch::EditWatch{.observer = std::move(*observer), .started_at = rt::Clock::now()};
    EXPECT_EQ(d.request(Action::Release, t + 100ms), kOk);
    EXPECT_EQ(d.request(Action::Press, t + 200ms), kOk);
    auto pastes = d.desktop->pastes();
    ASSERT_EQ(pastes.size(), 1u);
    EXPECT_EQ(pastes[0].text, " Hello world.");
    EXPECT_EQ(d.status().pending_text, "Hello world.");
    auto stopped = logs.events("edit_observation_stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0]["fields"]["stop_reason"], "new_delivery");
    EXPECT_FALSE(d.engine->has_edit_watch()) << "no watch follows a paste again";
    auto source = d.row("earlier");
    ASSERT_TRUE(source);
    EXPECT_EQ(source->context["redeliveries"][0]["delivered_text"], " Hello world.");
}

// The desktop's error comes back as the reply and as the status message. The phase becomes `Held`
// and not idle, and the text stays pending, which is what lets the `Copy` below succeed.
TEST(DoubleTap, AFailedPasteHoldsTheTextForCopy) {
    Desk d;
    d.save(d.stored("earlier", 5, "Hello world."));
    d.desktop->paste_fails("paste target is invalid");
    auto t = rt::Clock::now();
    d.tapped_capture(t);
    EXPECT_EQ(d.request(Action::Release, t + 100ms), kOk);
    EXPECT_EQ(d.request(Action::Press, t + 200ms), refused("paste target is invalid"));
    auto s = d.status();
    EXPECT_EQ(s.phase, Phase::Held);
    EXPECT_EQ(s.message, "paste target is invalid");
    EXPECT_EQ(s.pending_text, "Hello world.");
    // The failed paste cannot be relied on to have left the submap, so the engine resets it.
    EXPECT_EQ(d.desktop->submaps(), std::vector<std::string>{"reset"});
    EXPECT_EQ(d.request(Action::Copy), kOk);
    EXPECT_EQ(d.desktop->copies(), std::vector<std::string>{"Hello world."});
}

// ---------------------------------------------------------------------------
// The held result.

TEST(PasteHeld, PastesTheHeldTextFittedToTheFieldWithoutARedelivery) {
    Desk d;
    // These are the current settings, while the held session was created with the defaults. A held
    // result is pasted with its session's shortcut; a double tap takes the current one.
    d.settings([](config::Settings& s) {
        s.focused_text_enabled = true;
        s.paste_shortcut = "CTRL,V";  // the session's snapshot wins
    });
    d.desktop->field(field_after_end());
    // A replay is passed over when the last dictation is looked for, yet it can be pasted here
    // because it is the live session and its text is pending.
    auto held = d.stored("replayed", 1, "Hello world.", std::nullopt, "held");
    held.context = Json{{"replay", true}};
    held.delivery = "not_attempted";
    d.save(held);
    d.engine->live().session = held;
    d.set_status([](Status& s) {
        s.phase = Phase::Held;
        s.pending_text = "Hello world.";
    });

    EXPECT_EQ(d.request(Action::Paste), kOk);
    auto pastes = d.desktop->pastes();
    ASSERT_EQ(pastes.size(), 1u);
    EXPECT_EQ(pastes[0].text, " Hello world.");
    EXPECT_EQ(pastes[0].shortcut, config::Settings::defaults().paste_shortcut);
    EXPECT_FALSE(pastes[0].submit);
    auto s = d.status();
    EXPECT_EQ(s.phase, Phase::Idle);
    EXPECT_EQ(s.message, "Paste sent. Result remains available to copy.");
    EXPECT_EQ(s.pending_text, "Hello world.");
    auto row = d.row("replayed");
    ASSERT_TRUE(row);
    // The delivery moves on from `not_attempted` on the session's own row. The dictation is
    // delivered by this paste, so it gets `delivered_text` and no entry under `redeliveries`.
    EXPECT_EQ(row->delivery, "manual_paste_attempted");
    EXPECT_EQ(row->context.value("delivered_text", ""), " Hello world.");
    EXPECT_FALSE(row->context.contains("redeliveries"));
    EXPECT_FALSE(row->context.contains("focused_text_delivery")) << "the field's text is never stored";
    ASSERT_TRUE(d.engine->session());
    // The field report is kept on the session in memory but left out of the row, so what stood in
    // the user's field does not reach the history.
    EXPECT_EQ(d.engine->session()->context["focused_text_delivery"], field_after_end());

    // The provider is down: the text as held.
    d.desktop->field(Json{{"reason", "socket_unavailable"}, {"status", "unavailable"}});
    // A second paste works from the idle phase because the text is still pending. It starts from
    // the stored text and not from the fitted one, so no space is left over from the first paste.
    EXPECT_EQ(d.request(Action::Paste), kOk);
    EXPECT_EQ(d.desktop->pastes().back().text, "Hello world.");
}

TEST(PasteHeld, RefusalsAndAFailedPasteChangeNothing) {
    Desk d;
    // Nothing is pending yet, so this is refused before any session exists.
    EXPECT_EQ(d.request(Action::Paste), refused("No result to paste"));

    auto incomplete = d.stored("incomplete", 1, "half a", std::nullopt, "incomplete");
    d.engine->live().session = incomplete;
    // The pending text set here stays for the next two cases as well, so those refusals come from
    // the session's mode and the running recording, not from a lack of text.
    d.set_status([](Status& s) { s.pending_text = "half a"; });
    EXPECT_EQ(d.request(Action::Paste),
              refused("Incomplete speech must be reviewed and copied; it cannot be pasted automatically"));

    auto action = d.stored("action", 1, "open firefox");
    action.mode = protocol::SessionMode::Execution;
    d.engine->live().session = action;
    EXPECT_EQ(d.request(Action::Paste), refused("Execution sessions cannot be pasted"));

    auto running = d.stored("running", 1, "Hello world.");
    d.engine->live().session = running;
    d.engine->live().recording =
        capture::Recording{std::make_unique<FakeCapture>(0.1f, false, 1000, d.stops), rt::Clock::now(), "cold", false};
    EXPECT_EQ(d.request(Action::Paste), refused("Wait for the current dictation to finish"));
    EXPECT_TRUE(d.desktop->pastes().empty());
    // The refused paste must leave the running capture alone: its stop counter is still 0.
    EXPECT_EQ(*d.stops, 0);

    // A fresh desk without a live session. A failing paste hands back the desktop's error and
    // leaves phase and text as they were, so the user can try again or copy.
    Desk e;
    e.desktop->paste_fails("paste target is invalid");
    e.set_status([](Status& s) {
        s.phase = Phase::Held;
        s.pending_text = "Hello world.";
    });
    EXPECT_EQ(e.request(Action::Paste), refused("paste target is invalid"));
    EXPECT_EQ(e.status().phase, Phase::Held);
    EXPECT_EQ(e.status().pending_text, "Hello world.");
}

// Calls `insertion_text` directly; its second argument names the record that gets the redelivery
// entry. The log capture spans all three desks, so the single failed write counted at the end also
// shows that the headless call, whose record was never saved, logged none.
TEST(InsertionText, TheFieldIsReadOnlyWhenItMayBeUsedAndARedeliveryIsRecordedEvenWithoutASession) {
    test::LogCapture logs;
    {
        Desk d(true);
        d.settings([](config::Settings& s) { s.focused_text_enabled = true; });
        d.desktop->field(field_after_end());
        EXPECT_EQ(d.on(d.engine->insertion_text("Hi.", std::string("earlier"))), "Hi.") << "headless";
        EXPECT_EQ(d.desktop->field_reads(), 0);
    }
    {
        Desk d;
        d.desktop->field(field_after_end());
        d.save(d.stored("earlier", 5, "Hi."));
        // A session that is not the source. The entry goes to "earlier", and this one must gain
        // neither a delivered text nor a field report.
        d.engine->live().session = d.stored("current", 1, "x");
        EXPECT_EQ(d.on(d.engine->insertion_text("Hi.", std::string("earlier"))), "Hi.") << "focused text off";
        EXPECT_EQ(d.desktop->field_reads(), 0);
        EXPECT_FALSE(d.engine->session()->context.contains("focused_text_delivery"));
        EXPECT_FALSE(d.engine->session()->context.contains("delivered_text"));
        EXPECT_EQ(d.row("earlier")->context["redeliveries"][0]["delivered_text"], "Hi.")
            << "the paste again is in the history all the same";
    }
    Desk d;
    d.settings([](config::Settings& s) { s.focused_text_enabled = true; });
    d.desktop->field(field_after_end());
    d.save(d.stored("earlier", 5, "Hi."));
    EXPECT_EQ(d.on(d.engine->insertion_text("Hi.", std::string("earlier"))), " Hi.");
    EXPECT_EQ(d.row("earlier")->context["redeliveries"].size(), 1u);
    // A record the history cannot write to: logged, and the text still comes back.
    EXPECT_EQ(d.on(d.engine->insertion_text("Hi.", std::string("no/such id"))), " Hi.");
    EXPECT_EQ(logs.count("redelivery_history_write_failed"), 1);
}

// ---------------------------------------------------------------------------
// Copy actions.

TEST(CopyActions, TheLastTranscriptionIsNeverTheCurrentSession) {
    Desk d;
    d.save(d.stored("a", 10, "A words."));
    auto b = d.stored("b", 1, "B words.");
    d.save(b);
    // "b" is the newest record but also the live session, so the copy falls back to "a". This
    // holds in the idle phase too: being finished does not make the current session the previous
    // one.
    d.engine->live().session = b;
    d.set_status([](Status& s) { s.phase = Phase::Idle; });
    EXPECT_EQ(d.request(Action::CopyLastTranscription), kOk);
    EXPECT_EQ(d.desktop->copies(), std::vector<std::string>{"A words."});

    // An empty history and one that cannot be opened give the same refusal. A double tap with
    // nothing to paste replies ok instead, since it has still discarded the tapped capture.
    Desk empty;
    EXPECT_EQ(empty.request(Action::CopyLastTranscription),
              refused("No previous transcription is available to copy"));
    fs::remove_all(empty.paths.data_dir);
    test::write_file(empty.paths.data_dir, "not a directory");
    EXPECT_EQ(empty.request(Action::CopyLastTranscription),
              refused("No previous transcription is available to copy"));

    Desk headless(true);
    EXPECT_EQ(headless.request(Action::CopyLastTranscription),
              refused("Desktop output is disabled in headless mode"));
    // No record "a" was saved on this desk, yet the reply speaks of headless mode: that check
    // comes before the lookup of the id.
    EXPECT_EQ(headless.request(Action::CopyDictation, rt::Clock::now(), std::string("a")),
              refused("Desktop output is disabled in headless mode"));
}

// Copying by id is wider than pasting: an incomplete dictation may be copied, though `Paste`
// refuses it. Replays and settings commands get the same reply as an id that does not exist.
TEST(CopyActions, ADictationById) {
    Desk d;
    auto replay = d.stored("replayed", 20, "Replayed.", std::nullopt, "held");
    replay.context = Json{{"replay", true}};
    d.save(replay);
    d.save(d.stored("command", 10, "open settings", std::nullopt, "settings_command"));
    // The correction is a single space and counts as blank, so the raw "half a sen" is expected in
    // the copy.
    d.save(d.stored("incomplete", 5, "half a sen", " ", "incomplete"));
    d.save(d.stored("done", 3, "raw", "Corrected."));
    auto active = d.stored("active", 1, "still", std::nullopt, "recording");
    d.save(active);
    d.engine->live().session = active;
    // A task that sleeps for an hour stands in for the running pipeline, so the session stays
    // active through all the cases.
    d.engine->live().pipeline = rt::spawn(d.runtime.executor(), rt::sleep_for(1h));
    d.set_status([](Status& s) { s.phase = Phase::Transcribing; });

    struct Case {
        const char* id;
        Json reply;
        std::optional<const char*> copied;
    } cases[] = {
        {"active", refused("This dictation is still active"), std::nullopt},
        {"replayed", refused("Selected dictation is no longer available"), std::nullopt},
        {"command", refused("Selected dictation is no longer available"), std::nullopt},
        {"unknown", refused("Selected dictation is no longer available"), std::nullopt},
        {"incomplete", kOk, "half a sen"},
        {"done", kOk, "Corrected."},
    };
    for (const auto& c : cases) {
        // The copies pile up over the cases, so each one is judged by the change in their number:
        // one more for a success, none for a refusal.
        auto before = d.desktop->copies().size();
        EXPECT_EQ(d.request(Action::CopyDictation, rt::Clock::now(), std::string(c.id)), c.reply) << c.id;
        auto copies = d.desktop->copies();
        if (c.copied) {
            ASSERT_EQ(copies.size(), before + 1) << c.id;
            EXPECT_EQ(copies.back(), *c.copied) << c.id;
        } else {
            EXPECT_EQ(copies.size(), before) << c.id;
        }
    }
    EXPECT_EQ(d.status().phase, Phase::Transcribing) << "copies change no phase";
    // Five records were saved: the replay, the command, the incomplete one, the finished one and
    // the active one. Copying adds no rows and removes none.
    EXPECT_EQ(d.on(d.app.repository.list()).size(), 5u);
}

}  // namespace
}  // namespace kivo::daemon::engine
