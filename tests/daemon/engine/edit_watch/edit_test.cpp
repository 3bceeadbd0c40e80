// The after-paste edit watch on the engine: starting it, polling a focused
// field that follows a timed script, its end, the classification task and the
// crediting of pasted dictionary terms.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "core/error.hpp"
#include "daemon/engine/engine.hpp"
#include "desktop_port/system_desktop.hpp"
#include "dictionary/service.hpp"
#include "stand-ins/focused_text_provider.hpp"
#include "stand-ins/stand_ins.hpp"
#include "support/stand_in_servers.hpp"
#include "support/support.hpp"

namespace kivo::daemon::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rt = kivo::runtime;

using test::kChat;

// A focused field as the provider reports it, the cursor after its text.
Json field(const std::string& text, std::uint64_t revision, std::uint64_t generation = 7) {
    // The focus generation marks one stay in a field: the tests pass 8 instead of the usual 7 to
    // say that the focus moved, even if the text is the same. The timestamp grows with the
    // revision, so revision 3 (1003) is later than revision 2 (1002).
    focused_text::Snapshot s;
    s.focused = s.valid = true;
    s.program = "org.example.Editor";
    s.frontend = "atspi";
    s.text = text;
    s.cursor = s.anchor = text.size();  // the tests' texts are ASCII
    s.timestamp_ms = static_cast<std::int64_t>(1000 + revision);
    s.focus_generation = generation;
    s.revision = revision;
    return s.to_json();
}

// The report given while no script entry is due yet, and also usable as an entry of its own.
const Json kUnavailable = Json{{"status", "unavailable"}, {"reason", "no provider"}};

// The desktop with a focused field that follows a timed script: each report
// is the last entry whose time has come. The script's clock is the test's
// (at()) or, once started with run_clock(), real time.
class ScriptedDesktop final : public desktop_port::DesktopPort {
public:
    // Entries must be listed in rising order of time, because the search takes the last one that
    // is due in list order and does not compare their times with each other.
    void script(std::vector<std::pair<std::uint64_t, Json>> entries) {
        std::lock_guard lock(mutex_);
        script_ = std::move(entries);
    }
    // Has no effect on the reports once run_clock() was called, as real time then takes
    // precedence.
    void at(std::uint64_t ms) {
        std::lock_guard lock(mutex_);
        now_ms_ = ms;
    }
    void run_clock() {
        std::lock_guard lock(mutex_);
        started_ = rt::Clock::now();
    }
    // Each report takes this long.
    void delay(std::chrono::milliseconds d) {
        std::lock_guard lock(mutex_);
        delay_ = d;
    }
    // Read from the test's thread while the engine may be polling on a runtime thread, hence the
    // atomic counter.
    int reports() const { return reports_; }

    rt::Awaitable<Json> focused_text() override {
        // Counted on entry, before the delay, so a report the engine gave up waiting for is
        // included.
        ++reports_;
        Json report = kUnavailable;
        std::chrono::milliseconds delay;
        {
            // The lock covers just the choice of the report and ends before the sleep. A
            // std::mutex held across co_await could be released on another thread than the one
            // that locked it, and would block the test's calls meanwhile.
            std::lock_guard lock(mutex_);
            auto now = started_ ? std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    rt::Clock::now() - *started_)
                                                    .count())
                                : now_ms_;
            // With entries at 0, 250 and 1000, a time of 600 matches the first two and leaves the
            // one from 250 in `report`. If none is due, the unavailable report stays.
            for (auto& [from, value] : script_)
                if (from <= now) report = value;
            delay = delay_;
        }
        if (delay.count() > 0) co_await rt::sleep_for(delay);
        co_return report;
    }
    // The rest of the port is inert: the tests put the pasted text into the scripted field
    // themselves, so no real paste is needed.
    rt::Awaitable<Json> context(bool) override { co_return Json::object(); }
    rt::Awaitable<Json> active_target() override { co_return Json::object(); }
    rt::Awaitable<Json> collect_context(Json, std::vector<std::string>) override { co_return Json::object(); }
    rt::Awaitable<void> submap(std::string) override { co_return; }
    rt::Awaitable<void> copy(std::string) override { co_return; }
    rt::Awaitable<void> paste(std::string, std::string, bool, bool, desktop_port::CancelFlag,
                              std::optional<rt::Event>, std::optional<Json>) override {
        co_return;
    }
    rt::Awaitable<void> paste_into(std::string, std::string, std::string, bool, bool,
                                   desktop_port::CancelFlag) override {
        co_return;
    }
    rt::Awaitable<void> focus_window(std::string) override { co_return; }
    rt::Awaitable<void> focus_window_with_title(std::string) override { co_return; }
    rt::Awaitable<void> close_window_with_title(std::string) override { co_return; }
    rt::Awaitable<bool> has_window_with_title(std::string) override { co_return false; }
    void open(std::uint16_t, std::string) override {}

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::uint64_t, Json>> script_;
    std::uint64_t now_ms_ = 0;
    // Empty means that the test sets the time through at().
    std::optional<rt::TimePoint> started_;
    std::chrono::milliseconds delay_{0};
    std::atomic<int> reports_{0};
};

// An engine on a scripted desktop, driven from the test's thread. The tests usually begin a
// session, start a watch and call poll_at() for each moment they need, then classified() for the
// result. The app's settings and the session's own settings are separate copies, and several tests
// depend on which of the two is consulted. Focused text starts enabled and suggestions start
// disabled in both.
struct EditFixture {
    explicit EditFixture(bool headless = false)
        : paths(config::Paths::discover()),
          channel(engine_channel()),
          app(patient(App::create(paths, settings_with(true, false), credentials::Keys{}, channel.first, 0))),
          desktop(std::make_shared<ScriptedDesktop>()),
          engine(std::make_unique<Engine>(app, headless)) {
        engine->set_desktop(desktop);
    }
    // The engine goes first, while the runtime it works on is still there. The runtime is then
    // shut down before the remaining members are destroyed.
    ~EditFixture() {
        engine.reset();
        runtime.shutdown();
    }

    // These tests look at what a credit or an edit does to the dictionary,
    // not at the road's bound on waiting for it: a loaded machine gets room.
    static App patient(App app) {
        app.limits.dictionary_wait = std::chrono::seconds(10);
        return app;
    }
    static config::Settings settings_with(bool focused_text, bool suggestions) {
        auto s = config::Settings::defaults();
        s.focused_text_enabled = focused_text;
        s.edit_dictionary_suggestions_enabled = suggestions;
        s.history_enabled = false;
        return s;
    }

    template <class T>
    T on(rt::Awaitable<T> step) {
        return runtime.block_on(std::move(step));
    }
    // Changes the settings the app shares, not those stored in the live session. The app and the
    // change are parameters, so the coroutine's frame holds its own copies.
    void settings(const std::function<void(config::Settings&)>& change) {
        runtime.block_on([](App app, std::function<void(config::Settings&)> change) -> rt::Awaitable<void> {
            auto guard = co_await app.settings->write();
            change(*guard);
        }(app, change));
    }
    // Replaces the whole set, so a key left out of the argument is removed and does not keep its
    // former value.
    void keys(credentials::Keys keys) {
        runtime.block_on([](App app, credentials::Keys keys) -> rt::Awaitable<void> {
            auto guard = co_await app.keys->write();
            *guard = std::move(keys);
        }(app, std::move(keys)));
    }
    // Returns a copy, which stays valid after the read guard is released.
    Status status() {
        return runtime.block_on([](App app) -> rt::Awaitable<Status> {
            auto guard = co_await app.status->read();
            co_return *guard;
        }(app));
    }

    // The current dictation, pasted with these settings of its own.
    void session(config::Settings settings = settings_with(true, false), Json context = Json::object()) {
        engine->live().session = store::SessionRecord::create("session-1", std::move(settings), std::move(context));
    }
    // Gives null when no observation was recorded, so that a comparison fails with a readable
    // value. A live session is required, because the optional is dereferenced unchecked.
    Json observation() const {
        const auto& context = engine->session()->context;
        return context.contains("edit_observation") ? context["edit_observation"] : Json();
    }
    // One poll `ms` after the watch began, the field as the script has it then.
    void poll_at(std::uint64_t ms) {
        // Moves both clocks together without sleeping: the desktop answers for time `ms`, and the
        // watch's start is set back so that its elapsed time is about `ms` as well. With only one
        // of them moved, the report and the age of an edit would disagree. A watch must exist.
        desktop->at(ms);
        engine->live().edit_watch->started_at = rt::Clock::now() - std::chrono::milliseconds(ms);
        on(engine->poll_edit());
    }
    // The classification's result as the engine receives it, then handled.
    std::string classified() {
        // Goes through the test's own receiver, so it cannot be used once that was moved into the
        // engine's loop.
        auto received = runtime.block_on(channel.second.recv_for(20s));
        if (!received.value) return "(no message)";
        auto* result = std::get_if<envelope::EditClassified>(&*received.value);
        if (!result) return "(another message)";
        // Copied out first, because `result` points into the message that is moved away in the
        // next step. Handling it before returning lets the caller check the log and the status at
        // once.
        std::string status = result->status;
        on(engine->handle(std::move(*received.value)));
        return status;
    }

    fs::path dictionary_path() const { return paths.data_dir / dictionary::kFileName; }
    // Writes the file directly, as a starting state. The directory is made first since a new
    // temporary home need not have it.
    void dictionary(std::vector<dictionary::Entry> entries) {
        fs::create_directories(paths.data_dir);
        dictionary::write_file(dictionary_path(), dictionary::Dictionary{std::move(entries)});
    }
    dictionary::Dictionary read_dictionary() const { return *dictionary::read_file(dictionary_path()); }

    // Declared ahead of `paths` because members are initialized in the order of their declaration:
    // the temporary home has to be in place when Paths::discover() runs.
    test::TempHome home;
    rt::Runtime runtime{2};
    config::Paths paths;
    std::pair<EngineSender, EngineReceiver> channel;
    App app;
    std::shared_ptr<ScriptedDesktop> desktop;
    std::unique_ptr<Engine> engine;
};

dictionary::Entry entry(std::string id, std::string term, std::string status = "accepted",
                        std::uint64_t revision = 0) {
    return dictionary::Entry{.id = std::move(id), .revision = revision, .term = std::move(term),
                             .status = std::move(status)};
}

// The result points into `d`. Passing a temporary dictionary is fine as long as the pointer is
// used within the same expression, as the tests do. A missing id gives null.
const dictionary::Entry* find(const dictionary::Dictionary& d, std::string_view id) {
    for (const auto& e : d.entries)
        if (e.id == id) return &e;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Starting a watch.

TEST(EditWatchStart, DeclinesWhereNoEditCanBeLearned) {
    // The defaults describe a paste that is worth watching, and the first row confirms it. Each
    // further row changes one condition, so a failure names the condition that was not respected.
    struct Case {
        const char* name;
        bool headless = false;
        bool session = true;
        bool submit = false;
        bool replay = false;
        bool execution = false;
        bool focused_text = true;  // in the session's own settings
        std::string inserted = "Check the logs.";
        bool watched = false;
    };
    const Case cases[] = {
        {.name = "an ordinary paste", .watched = true},
        {.name = "submitted paste", .submit = true},
        {.name = "headless", .headless = true},
        {.name = "replay", .replay = true},
        {.name = "execution", .execution = true},
        {.name = "focused text off for the session", .focused_text = false},
        {.name = "no session", .session = false},
        {.name = "nothing inserted", .inserted = ""},
    };
    for (const auto& c : cases) {
        EditFixture f(c.headless);
        if (c.session) {
            // The switch is turned off in the session's copy while the app's settings keep it on,
            // so this row shows that starting a watch respects the session's own choice.
            auto settings = EditFixture::settings_with(c.focused_text, false);
            Json context = c.replay ? Json{{"replay", {{"path", "/tmp/a.wav"}}}} : Json::object();
            auto record = store::SessionRecord::create("session-1", settings, context);
            if (c.execution) record.mode = protocol::SessionMode::Execution;
            f.engine->live().session = std::move(record);
        }
        f.engine->live().submit_after_paste = c.submit;
        f.engine->watch_edit(std::nullopt, c.inserted, {"q"});
        EXPECT_EQ(f.engine->has_edit_watch(), c.watched) << c.name;
        // observation() needs a session, so this row ends with the check that no watch exists.
        if (!c.session) continue;
        if (c.watched) {
            EXPECT_EQ(f.observation()["status"], "awaiting_field_text") << c.name;
            EXPECT_EQ(f.observation()["baseline_observed"], false) << c.name;
            EXPECT_EQ(f.engine->live().edit_watch->credited_ids, std::vector<std::string>{"q"}) << c.name;
        } else {
            // A declined watch leaves no trace in the record, not even a status that says so.
            EXPECT_FALSE(f.engine->session()->context.contains("edit_observation")) << c.name;
        }
    }
}

TEST(EditWatchStart, ARefusedFieldFallsBackToTheFirstFieldShownAndANewWatchReplacesTheOld) {
    test::LogCapture logs{"kivo=info"};
    EditFixture f;
    f.session();
    focused_text::Snapshot sensitive = focused_text::Snapshot::parse(field("", 1));
    // A sensitive field is not one to compare against. The watch that follows is given a usable
    // empty field instead, and the checks are about that second watch: its credited ids are "b"
    // alone.
    sensitive.sensitive = true;
    f.engine->watch_edit(sensitive, "first", {"a"});
    f.engine->watch_edit(focused_text::Snapshot::parse(field("", 1)), "Check the logs.", {"b"});
    ASSERT_TRUE(f.engine->has_edit_watch());
    EXPECT_EQ(f.engine->live().edit_watch->credited_ids, std::vector<std::string>{"b"});
    // The field passed here was read before the paste, so the inserted text has not been seen in
    // it and there is no baseline yet.
    EXPECT_EQ(f.observation()["status"], "awaiting_field_text");
    EXPECT_EQ(logs.count("edit_observation_stopped"), 0);  // replaced silently
}

// ---------------------------------------------------------------------------
// Polling.

TEST(EditWatchPoll, FromNoFieldToBaselineToAStableEditThatGoesToClassification) {
    test::LogCapture logs{"kivo=info"};
    EditFixture f;
    f.session();
    // The field is unavailable at first, shows the paste from 250 ms and the edit from "logs" to
    // "lags" from 1000 ms. The revision goes from 2 to 3 with the edit.
    f.desktop->script({{0, kUnavailable}, {250, field("Check the logs.", 2)}, {1000, field("Check the lags.", 3)}});
    f.engine->watch_edit(std::nullopt, "Check the logs.", {});
    EXPECT_EQ(f.observation()["status"], "awaiting_field_text");

    // The first poll that finds the inserted text makes it the baseline. Later texts are judged
    // against it, so before this point no edit can be pending.
    f.poll_at(250);
    EXPECT_EQ(f.observation()["status"], "observing");
    EXPECT_EQ(f.observation()["baseline_observed"], true);
    auto baseline = logs.events("edit_field_baseline_observed");
    ASSERT_EQ(baseline.size(), 1u);
    EXPECT_EQ(baseline[0]["fields"]["session_id"], "session-1");
    EXPECT_EQ(baseline[0]["target"], "kivo::daemon::engine::edit_watch");

    // One event per new pending edit, not one per poll.
    f.poll_at(1000);
    f.poll_at(1250);
    f.poll_at(1500);
    auto changed = logs.events("edit_observation_changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0]["fields"]["revision"], 3);
    EXPECT_FALSE(f.observation()["pending_since_ms"].is_null());
    EXPECT_EQ(f.observation()["status"], "observing");

    // The edit was first seen at 1000, so it has now held for 2100 ms and passes the 2000 ms that
    // count as stable. At 1500 it had held for just 500. The watch is gone from here on, and the
    // edit belongs to the classification task.
    f.poll_at(3100);
    EXPECT_FALSE(f.engine->has_edit_watch());
    EXPECT_EQ(f.observation()["status"], "classifying");
    auto classifying = logs.events("edit_observation_classifying");
    ASSERT_EQ(classifying.size(), 1u);
    EXPECT_EQ(classifying[0]["fields"]["completion_reason"], "stable");
    EXPECT_EQ(classifying[0]["fields"]["session_id"], "session-1");
    EXPECT_GE(classifying[0]["fields"]["stable_ms"].get<std::uint64_t>(), 2000u);
    EXPECT_EQ(logs.count("edit_observation_stopped"), 0);

    // Suggestions are off in these settings.
    EXPECT_EQ(f.classified(), "suggestions_disabled");
    auto finished = logs.events("edit_classification_finished");
    ASSERT_EQ(finished.size(), 1u);
    // The whole object is compared, so an extra field in this event, for example one with the
    // user's words, would fail the test.
    EXPECT_EQ(finished[0]["fields"], (Json{{"message", "edit_classification_finished"},
                                           {"session_id", "session-1"},
                                           {"status", "suggestions_disabled"}}));
    // The result is logged but not written back: the record keeps the status it got when the
    // classification began.
    EXPECT_EQ(f.observation()["status"], "classifying");
}

// Each case starts from a watch that has seen its baseline and then ends it in its own way.
// Whatever the way, there must be exactly one stop event with the same set of fields, and the
// reason in the log must match the one in the record.
TEST(EditWatchPoll, StopsWithItsReasonAndRecordsWhereItStood) {
    struct Case {
        const char* name;
        std::function<void(EditFixture&)> stop;
        const char* reason;
        bool pending = false;
    };
    const Case cases[] = {
        {"focused text switched off",
         [](EditFixture& f) {
             // Changed in the app's settings while the session's copy still allows it, so a
             // running watch obeys the switch at its next poll.
             f.settings([](config::Settings& s) { s.focused_text_enabled = false; });
             f.poll_at(1500);
         },
         "context_disabled"},
        {"a slow provider",
         [](EditFixture& f) {
             // The delay is real time and longer than the poll is willing to wait. A report that
             // comes too late is treated like an invalid one.
             f.desktop->delay(600ms);
             f.poll_at(1500);
         },
         "unavailable_or_invalid"},
        {"the field left",
         [](EditFixture& f) {
             // Text and revision equal the baseline's, and the generation alone went from 7 to 8.
             // Matching text in another field must not keep the watch going.
             f.desktop->script({{0, field("Check the logs.", 2, 8)}});
             f.poll_at(1500);
         },
         "focus_changed"},
        {"recover",
         [](EditFixture& f) {
             auto [tx, rx] = rt::oneshot<Json>();
             protocol::Request r;
             r.action = protocol::Action::Recover;
             f.on(f.engine->handle(Envelope(envelope::Request{r, rt::Clock::now(), std::move(tx)})));
         },
         "interrupted_by_kivo"},
        {"shutdown",
         [](EditFixture& f) {
             auto [ack, acked] = rt::oneshot<std::monostate>();
             f.on(f.engine->handle(Envelope(envelope::Shutdown{std::move(ack)})));
         },
         "shutdown"},
        {"a new session with an edit pending and focused text off",
         [](EditFixture& f) {
             // An edit is pending when the new session begins, which would normally send it to
             // classification. With focused text switched off it is dropped, and the event still
             // reports it as pending.
             f.desktop->script({{0, field("Check the lags.", 3)}});
             f.poll_at(600);
             f.settings([](config::Settings& s) { s.focused_text_enabled = false; });
             f.on(f.engine->stop_edit_watch("new_session"));
         },
         "new_session", true},
        {"a new session without an edit",
         [](EditFixture& f) { f.on(f.engine->stop_edit_watch("new_session")); },
         "new_session"},
    };
    for (const auto& c : cases) {
        test::LogCapture logs{"kivo=info"};
        EditFixture f;
        f.session();
        f.desktop->script({{0, field("Check the logs.", 2)}});
        f.engine->watch_edit(focused_text::Snapshot::parse(field("", 1)), "Check the logs.", {});
        f.poll_at(250);
        ASSERT_EQ(f.observation()["status"], "observing") << c.name;

        c.stop(f);
        EXPECT_FALSE(f.engine->has_edit_watch()) << c.name;
        auto stopped = logs.events("edit_observation_stopped");
        ASSERT_EQ(stopped.size(), 1u) << c.name;
        auto fields = stopped[0]["fields"];
        std::vector<std::string> keys;
        for (auto& [key, value] : fields.items()) keys.push_back(key);
        // The names are listed alphabetically, the order in which the items are visited. The full
        // list guards against a field that is lost or added unnoticed.
        EXPECT_EQ(keys, (std::vector<std::string>{"baseline_observed", "elapsed_ms", "message", "pending_edit",
                                                  "session_id", "stable_ms", "stop_reason"}))
            << c.name;
        EXPECT_EQ(fields["session_id"], "session-1") << c.name;
        EXPECT_EQ(fields["stop_reason"], c.reason) << c.name;
        EXPECT_EQ(fields["baseline_observed"], true) << c.name;
        EXPECT_EQ(fields["pending_edit"], c.pending) << c.name;
        // How long an edit has been stable has a meaning only if there is one, so the value is
        // null otherwise and not 0.
        EXPECT_EQ(fields["stable_ms"].is_null(), !c.pending) << c.name;
        EXPECT_TRUE(fields["elapsed_ms"].is_number_unsigned()) << c.name;
        // Ending the watch may come with the end of the session, in which case the log is the one
        // place left to check.
        if (f.engine->session()) {
            EXPECT_EQ(f.observation()["status"], "stopped") << c.name;
            EXPECT_EQ(f.observation()["stop_reason"], c.reason) << c.name;
        }
        EXPECT_EQ(logs.count("edit_observation_classifying"), 0) << c.name;
    }
}

// A new session ends the watch before the edit has held for 2 s. Since no further poll will come,
// the edit is judged as it stands, and the completion reason "new_session" records that it was not
// confirmed by waiting.
TEST(EditWatchPoll, ANewSessionClassifiesAnUnfinishedEditInsteadOfStopping) {
    test::LogCapture logs{"kivo=info"};
    EditFixture f;
    f.session();
    f.desktop->script({{0, field("Check the logs.", 2)}, {500, field("Check the lags.", 3)}});
    f.engine->watch_edit(focused_text::Snapshot::parse(field("", 1)), "Check the logs.", {});
    f.poll_at(250);
    f.poll_at(500);  // pending, not yet stable
    f.on(f.engine->stop_edit_watch("new_session"));
    EXPECT_FALSE(f.engine->has_edit_watch());
    EXPECT_EQ(f.observation()["status"], "classifying");
    EXPECT_EQ(f.observation()["completion_reason"], "new_session");
    EXPECT_EQ(logs.count("edit_observation_stopped"), 0);
    auto classifying = logs.events("edit_observation_classifying");
    ASSERT_EQ(classifying.size(), 1u);
    EXPECT_EQ(classifying[0]["fields"]["completion_reason"], "new_session");
    EXPECT_EQ(f.classified(), "suggestions_disabled");
}

// The record a classification starts from may be gone (a cancelled session
// left the watch): nothing is recorded, but the edit is still judged.
TEST(EditWatchPoll, AnEditWithoutASessionRecordIsClassifiedUnrecorded) {
    test::LogCapture logs{"kivo=info"};
    EditFixture f;
    f.session();
    f.desktop->script({{0, field("Check the logs.", 2)}, {500, field("Check the lags.", 3)}});
    f.engine->watch_edit(focused_text::Snapshot::parse(field("", 1)), "Check the logs.", {});
    f.poll_at(250);
    f.poll_at(500);
    // Dropped between the edit's first sighting and the poll that finds it stable. The watch lives
    // apart from the session and goes on without it.
    f.engine->live().session.reset();
    // The edit dates from 500, so it has held for 2100 ms here, enough to be stable.
    f.poll_at(2600);
    EXPECT_FALSE(f.engine->has_edit_watch());
    EXPECT_EQ(logs.count("edit_observation_classifying"), 0);
    EXPECT_EQ(f.classified(), "suggestions_disabled");
    // The late result must not bring a session record back into being.
    EXPECT_FALSE(f.engine->session().has_value());
}

// The loop itself: a poll every 250 ms while the watch exists, none after.
TEST(EditWatchPoll, TheLoopPollsOnlyWhileAWatchExists) {
    test::LogCapture logs{"kivo=info"};
    EditFixture f;
    f.session();
    f.desktop->script({{0, field("Check the logs.", 2)}, {600, field("Check the lags.", 3)}});
    f.engine->watch_edit(focused_text::Snapshot::parse(field("", 1)), "Check the logs.", {});
    // Started right after the watch, so that the script's times and the watch's elapsed time run
    // nearly in step. From here the loop does the polling and poll_at() is not used.
    f.desktop->run_clock();
    // The loop takes over the receiver, so messages can no longer be read by the test. The log is
    // used to follow the progress instead.
    auto loop = rt::spawn(f.runtime.executor(), f.engine->run(std::move(f.channel.second)));

    // The classification's result comes back through the loop's own channel.
    ASSERT_TRUE(test::eventually([&] { return logs.count("edit_classification_finished") == 1; }, 20s));
    EXPECT_EQ(logs.events("edit_classification_finished")[0]["fields"]["status"], "suggestions_disabled");
    EXPECT_EQ(logs.count("edit_field_baseline_observed"), 1);
    // The baseline, the edit, and the edit again once it held for 2 s.
    EXPECT_GE(f.desktop->reports(), 3);
    // The 800 ms pause is longer than three polling periods of 250 ms, so a loop that went on
    // polling would raise the count.
    int polls = f.desktop->reports();
    std::this_thread::sleep_for(800ms);
    EXPECT_EQ(f.desktop->reports(), polls);

    // The loop is told to stop and then waited for, because the fixture destroys the engine that
    // it runs on.
    auto [ack, acked] = rt::oneshot<std::monostate>();
    ASSERT_TRUE(f.runtime.block_on(f.app.tx.send(Envelope(envelope::Shutdown{std::move(ack)}))));
    EXPECT_TRUE(f.runtime.block_on(loop.wait_for(10s)));
}

// The daemon's own desktop port, keeping what each focused-text report said.
class ReportingDesktop final : public desktop_port::DesktopPort {
public:
    // Returns a copy made under the lock, since the loop may add reports while the test reads
    // them.
    std::vector<Json> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }

    rt::Awaitable<Json> focused_text() override {
        // The report is awaited before the lock is taken, so the mutex is not held while the
        // coroutine is suspended.
        auto report = co_await system_.focused_text();
        std::lock_guard lock(mutex_);
        reports_.push_back(report);
        co_return report;
    }
    // The other calls are passed on unchanged, so this port differs from the system one just by
    // its list of reports.
    rt::Awaitable<Json> context(bool a) override { return system_.context(a); }
    rt::Awaitable<Json> active_target() override { return system_.active_target(); }
    rt::Awaitable<Json> collect_context(Json t, std::vector<std::string> r) override {
        return system_.collect_context(std::move(t), std::move(r));
    }
    rt::Awaitable<void> submap(std::string n) override { return system_.submap(std::move(n)); }
    rt::Awaitable<void> copy(std::string t) override { return system_.copy(std::move(t)); }
    rt::Awaitable<void> paste(std::string t, std::string s, bool submit, bool p, desktop_port::CancelFlag c,
                              std::optional<rt::Event> ready, std::optional<Json> f) override {
        return system_.paste(std::move(t), std::move(s), submit, p, std::move(c), std::move(ready), std::move(f));
    }
    rt::Awaitable<void> paste_into(std::string a, std::string t, std::string s, bool submit, bool p,
                                   desktop_port::CancelFlag c) override {
        return system_.paste_into(std::move(a), std::move(t), std::move(s), submit, p, std::move(c));
    }
    rt::Awaitable<void> focus_window(std::string a) override { return system_.focus_window(std::move(a)); }
    rt::Awaitable<void> focus_window_with_title(std::string m) override {
        return system_.focus_window_with_title(std::move(m));
    }
    rt::Awaitable<void> close_window_with_title(std::string m) override {
        return system_.close_window_with_title(std::move(m));
    }
    rt::Awaitable<bool> has_window_with_title(std::string m) override {
        return system_.has_window_with_title(std::move(m));
    }
    void open(std::uint16_t port, std::string route) override { system_.open(port, std::move(route)); }

private:
    desktop_port::SystemDesktop system_;
    mutable std::mutex mutex_;
    std::vector<Json> reports_;
};

// The daemon's own desktop port against the stand-in provider serving a timed
// script: the field shows the paste, then the user's edit a second later.
TEST(EditWatchPoll, TheSystemDesktopFollowsAFieldTheUserEdits) {
    auto line = [](const std::string& text, std::uint64_t revision) { return dump_compact(field(text, revision)); };
    // A report that misses the port's 120 ms limit on a loaded machine ends
    // the observation, as it would for the user: the watch is tried again
    // then. Any other unusable report is a fault of the port.
    constexpr int kTries = 5;
    int fields_read = 0;
    // Each try builds its own log, fixture and provider, so nothing of a timed-out watch carries
    // over. The first watch that reaches its classification settles the test and returns.
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        test::LogCapture logs{"kivo=info"};
        EditFixture f;
        test::StandIns hyprland{{"hyprctl"}};
        auto desktop = std::make_shared<ReportingDesktop>();
        f.engine->set_desktop(desktop);
        f.session();
        test::FocusedTextProvider provider({"at 0 line " + line("Check the logs.", 2),
                                            "at 1000 line " + line("Check the lags.", 3)},
                                           std::getenv("XDG_RUNTIME_DIR"));
        f.engine->watch_edit(focused_text::Snapshot::parse(field("", 1)), "Check the logs.", {});
        auto loop = rt::spawn(f.runtime.executor(), f.engine->run(std::move(f.channel.second)));
        // Waits for either end of the watch, classified or stopped, as both are possible on a slow
        // machine.
        bool ended = test::eventually(
            [&] { return logs.count("edit_classification_finished") + logs.count("edit_observation_stopped") > 0; },
            20s);
        // The shutdown comes before the check of `ended`: a failed ASSERT returns at once, and the
        // fixture must not be destroyed while the loop still uses its engine.
        auto [ack, acked] = rt::oneshot<std::monostate>();
        f.runtime.block_on(f.app.tx.send(Envelope(envelope::Shutdown{std::move(ack)})));
        EXPECT_TRUE(f.runtime.block_on(loop.wait_for(10s)));
        ASSERT_TRUE(ended);

        auto stopped = logs.events("edit_observation_stopped");
        if (!stopped.empty()) {
            ASSERT_EQ(stopped[0]["fields"]["stop_reason"], "unavailable_or_invalid");
            // Usable reports are counted and each unusable one must be a timeout. The count is
            // kept across the tries, to tell a slow machine from a port that reads nothing.
            for (const auto& report : desktop->reports()) {
                if (report.value("status", "") != "unavailable") {
                    ++fields_read;
                    continue;
                }
                ASSERT_EQ(report.value("reason", ""), "request_timed_out") << dump_compact(report);
            }
            continue;
        }
        EXPECT_EQ(logs.events("edit_classification_finished")[0]["fields"]["status"], "suggestions_disabled");
        EXPECT_EQ(logs.count("edit_field_baseline_observed"), 1);
        auto changed = logs.events("edit_observation_changed");
        ASSERT_EQ(changed.size(), 1u);
        EXPECT_EQ(changed[0]["fields"]["revision"], 3);
        auto classifying = logs.events("edit_observation_classifying");
        ASSERT_EQ(classifying.size(), 1u);
        EXPECT_EQ(classifying[0]["fields"]["completion_reason"], "stable");
        // The provider was read without being sent a request: the port takes the line it is
        // offered.
        EXPECT_EQ(provider.requests_received(), 0);
        return;
    }
    // Skipping is allowed only if the port read the field at least once. Otherwise each try would
    // have failed in the same way, and load would hide a port that does not work.
    ASSERT_GT(fields_read, 0) << "the port never read the provider";
    GTEST_SKIP() << "in each of " << kTries << " watches a report missed the port's 120 ms limit on this loaded "
                 << "machine";
}

// ---------------------------------------------------------------------------
// Crediting and the penalty of a term the user took out again.

TEST(EditWatchCredit, AnAcceptedTermIsCreditedOnlyWhileTheDictionaryIsOn) {
    EditFixture f;
    // Both terms occur in the pasted text, so their status alone decides: the accepted one is
    // credited and the pending one keeps its score of 0.
    f.dictionary({entry("q", "Quorvane", "accepted", 4), entry("p", "Pendra", "pending")});
    auto credited = f.on(f.engine->credit_paste_terms("deploy to Quorvane now, Pendra"));
    EXPECT_EQ(credited, std::vector<std::string>{"q"});
    auto after = f.read_dictionary();
    EXPECT_EQ(find(after, "q")->usage_score, 1.0);
    // The credit changes the score and leaves the revision at 4, as the entry's content is the
    // same.
    EXPECT_EQ(find(after, "q")->revision, 4u);
    EXPECT_EQ(find(after, "p")->usage_score, 0.0);

    f.settings([](config::Settings& s) { s.dictionary_enabled = false; });
    // The file's time is set back by an hour, so that even a rewrite with identical content would
    // show. With the dictionary off the file must not be written at all.
    const auto old = fs::file_time_type::clock::now() - 1h;
    fs::last_write_time(f.dictionary_path(), old);
    EXPECT_TRUE(f.on(f.engine->credit_paste_terms("deploy to Quorvane now")).empty());
    EXPECT_EQ(fs::last_write_time(f.dictionary_path()), old);
    EXPECT_EQ(find(f.read_dictionary(), "q")->usage_score, 1.0);

    // An unreadable dictionary credits nothing and says so.
    f.settings([](config::Settings& s) { s.dictionary_enabled = true; });
    // Not valid JSON, so the file cannot be parsed. The paste must not suffer from it: the call
    // returns no ids and the error goes to the log.
    test::write_file(f.dictionary_path(), "{");
    test::LogCapture logs{"kivo=info"};
    EXPECT_TRUE(f.on(f.engine->credit_paste_terms("deploy to Quorvane now")).empty());
    auto failed = logs.events("dictionary_score_update_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["fields"]["error"], "Invalid dictionary file");
}

// The credited word is taken out and nothing is put in its place, so there is no replacement to
// classify and the watch stops. The credited ids kept by the watch name the entry to lower.
TEST(EditWatchCredit, DeletingACreditedTermCostsItWhenSuggestionsAreOn) {
    for (bool suggestions : {true, false}) {
        test::LogCapture logs{"kivo=info"};
        EditFixture f;
        // This changes the app's settings, while session() below uses a copy with suggestions off
        // in both passes. The differing scores therefore come from the app's current setting.
        f.settings([&](config::Settings& s) { s.edit_dictionary_suggestions_enabled = suggestions; });
        f.dictionary({entry("q", "Quorvane")});
        f.session();
        auto credited = f.on(f.engine->credit_paste_terms("deploy to Quorvane now"));
        f.desktop->script({{0, field("deploy to Quorvane now", 2)}, {1000, field("deploy to now", 3)}});
        f.engine->watch_edit(focused_text::Snapshot::parse(field("", 1)), "deploy to Quorvane now", credited);
        f.poll_at(250);
        f.poll_at(1000);
        // The deletion was seen at 1000 and has held for 2100 ms, so it is final and not a moment
        // in the middle of typing.
        f.poll_at(3100);
        EXPECT_FALSE(f.engine->has_edit_watch());
        auto stopped = logs.events("edit_observation_stopped");
        ASSERT_EQ(stopped.size(), 1u);
        EXPECT_EQ(stopped[0]["fields"]["stop_reason"], "insertion_or_deletion_only");
        EXPECT_EQ(stopped[0]["fields"]["pending_edit"], true);
        EXPECT_EQ(f.observation()["stop_reason"], "insertion_or_deletion_only");
        // The paste had raised the score from 0 to 1. The penalty takes off 3, which gives -2, and
        // without suggestions the credit stays at 1.
        EXPECT_NEAR(find(f.read_dictionary(), "q")->usage_score, suggestions ? -2.0 : 1.0, 0.01) << suggestions;
    }
}

// ---------------------------------------------------------------------------
// The classification task, with the real classifier and the chat stand-in.

Json verdict(const char* original, const char* replacement) {
    // The model's decision is itself JSON inside the message's content, so it is written to a
    // string before it is placed in the chat answer.
    auto content =
        dump_compact(Json{{"decision", "dictionary_correction"}, {"original", original}, {"replacement", replacement}});
    return {{"json",
             {{"choices", Json::array({{{"finish_reason", "stop"},
                                        {"index", 0},
                                        {"message", {{"content", content}, {"role", "assistant"}}}}})}}}};
}

// The fixture with all that a classification needs: suggestions enabled in the app and in the
// session, and both keys present. Tests then take one of these away.
struct ClassifyFixture : EditFixture {
    ClassifyFixture() {
        settings([](config::Settings& s) { s.edit_dictionary_suggestions_enabled = true; });
        keys({.cerebras = "csk-edit-test", .soniox = "sx-edit-test"});
        session(settings_with(true, true));
    }
    // Hands `correction` to the classification as a poll would, with a watch
    // over `inserted` that credited `credited`.
    void classify(edit_observation::Correction correction, std::string inserted = "Check the logs.",
                  std::vector<std::string> credited = {}) {
        // Brings the watch to its baseline and then calls the classification directly, so the
        // correction need not match what the field shows and the 2 s of stability are not waited
        // for. The diagnostics are supplied by hand, as a poll would have measured them.
        desktop->script({{0, field(inserted, 2)}});
        engine->watch_edit(focused_text::Snapshot::parse(field("", 1)), inserted, std::move(credited));
        poll_at(250);
        auto diagnostics = Json{{"completion_reason", "stable"}, {"stable_ms", 2000}};
        on(engine->classify_observed_edit(std::move(correction), diagnostics, 3000));
    }

    test::ChatStandIn chat;
};

// Generation 7 and revision 3 are those of the scripted field after its edit, so the correction
// looks like one the observer made.
edit_observation::Correction logs_to_lags() {
    return {.original = "logs",
            .replacement = "lags",
            .dictation_excerpt = "Check the lags.",
            .focus_generation = 7,
            .revision = 3,
            .elapsed_ms = 3000};
}

TEST(EditClassification, EachStatusIsLoggedAndTheRecordStaysClassifying) {
    struct Case {
        const char* name;
        std::vector<dictionary::Entry> entries;
        edit_observation::Correction correction = logs_to_lags();
        Json reply = Json();  // none: no request is expected
        bool soniox_key = true;
        const char* status;
    };
    // Nine words of which just the last is changed. No reply is scripted, so the refusal has to
    // come from the length check, before the model is asked.
    auto nine_words = logs_to_lags();
    nine_words.original = "one two three four five six seven eight nine";
    nine_words.replacement = "one two three four five six seven eight nein";
    auto zen = logs_to_lags();
    zen.original = "Zen trifex";
    zen.replacement = "Zentrifex";
    zen.dictation_excerpt = "Run Zentrifex now.";
    // The first three rows are settled without the model, and their missing reply means that a
    // request would be an error. The last three get past those checks, and the answer decides: a
    // server error, a change of wording, or a respelling that is queued.
    const Case cases[] = {
        {.name = "a rejected replacement", .entries = {entry("r", "lags", "rejected")}, .status = "suppressed"},
        {.name = "nine words", .correction = nine_words, .status = "not_spelling_correction"},
        {.name = "no Soniox key", .soniox_key = false, .status = "cerebras_unavailable"},
        {.name = "HTTP 500", .reply = Json{{"status", 500}}, .status = "classification_or_storage_failed"},
        {.name = "a change of wording",
         .reply = Json{{"json",
                        {{"choices",
                          Json::array({{{"finish_reason", "stop"},
                                        {"index", 0},
                                        {"message",
                                         {{"content", R"({"decision":"semantic_or_style"})"}, {"role", "assistant"}}}}})}}}},
         .status = "not_dictionary_correction"},
        {.name = "a respelling", .correction = zen, .reply = verdict("Zen trifex", "Zentrifex"), .status = "queued"},
    };
    for (const auto& c : cases) {
        test::LogCapture logs{"kivo=info"};
        ClassifyFixture f;
        f.dictionary(c.entries);
        // This replaces both keys by one. The Cerebras key is still there, yet the status is
        // "cerebras_unavailable": the check needs both.
        if (!c.soniox_key) f.keys({.cerebras = "csk-edit-test"});
        if (!c.reply.is_null()) f.chat.script({{kChat, Json::array({c.reply})}});
        f.classify(c.correction);
        EXPECT_EQ(f.classified(), c.status) << c.name;
        auto finished = logs.events("edit_classification_finished");
        ASSERT_EQ(finished.size(), 1u) << c.name;
        EXPECT_EQ(finished[0]["fields"]["status"], c.status) << c.name;
        EXPECT_EQ(finished[0]["fields"]["session_id"], "session-1") << c.name;
        EXPECT_EQ(f.observation()["status"], "classifying") << c.name;
        EXPECT_EQ(f.chat.requests().size(), c.reply.is_null() ? 0u : 1u) << c.name;
    }
}

// The same respelling is queued in both passes. The difference is whether a pending suggestion was
// there before, since the status has room for one notice.
TEST(EditClassification, AQueuedRespellingBecomesTheNoticeUnlessAnOlderSuggestionWaits) {
    for (bool older : {false, true}) {
        ClassifyFixture f;
        std::vector<dictionary::Entry> entries{entry("q", "Quorvane")};
        if (older) entries.push_back(entry("o", "Oldterm", "pending"));
        f.dictionary(entries);
        f.chat.script({{kChat, Json::array({verdict("Zen trifex", "Zentrifex")})}});
        auto zen = logs_to_lags();
        zen.original = "Zen trifex";
        zen.replacement = "Zentrifex";
        zen.dictation_excerpt = "Run Zentrifex now.";
        f.classify(zen);
        ASSERT_EQ(f.classified(), "queued");
        // The new entry is added at the end and is pending in both passes, so an older suggestion
        // delays its notice but not its storage.
        auto d = f.read_dictionary();
        ASSERT_EQ(d.entries.size(), older ? 3u : 2u);
        EXPECT_EQ(d.entries.back().term, "Zentrifex");
        EXPECT_EQ(d.entries.back().original, "Zen trifex");
        EXPECT_EQ(d.entries.back().status, "pending");
        auto notice = f.status().dictionary_suggestion;
        ASSERT_TRUE(notice.has_value());
        // The suggestion that has waited longest is shown first, so "Zentrifex" appears only if
        // "Oldterm" is not waiting.
        EXPECT_EQ((*notice)["term"], older ? "Oldterm" : "Zentrifex");
    }
}

TEST(EditClassification, SuggestionsSwitchedOffDuringTheRequestQueueNothing) {
    ClassifyFixture f;
    f.dictionary({entry("q", "Quorvane")});
    // Takes the body of verdict() and adds a delay, which leaves 1.5 s in which the setting can
    // change.
    f.chat.script({{kChat, Json::array({Json{{"delay_ms", 1500}, {"json", verdict("logs", "lags")["json"]}}})}});
    f.classify(logs_to_lags());
    // Makes sure that the request is under way. Switching off earlier would test the check before
    // the request, not the one after it.
    ASSERT_TRUE(f.chat.wait_for_event("request"));
    f.settings([](config::Settings& s) { s.edit_dictionary_suggestions_enabled = false; });
    EXPECT_EQ(f.classified(), "suggestions_disabled");
    // The model did propose a correction, but the setting is looked at again before storing, so
    // the dictionary still holds its one entry.
    EXPECT_EQ(f.read_dictionary().entries.size(), 1u);
}

// Two terms are credited by one paste and the edit replaces one of them. Only the replaced term
// may pay for it, although the watch carries the ids of both.
TEST(EditClassification, ACreditedTermTheEditReplacedLosesItsCredit) {
    ClassifyFixture f;
    f.dictionary({entry("q", "Quorvane"), entry("k", "Keep")});
    auto credited = f.on(f.engine->credit_paste_terms("deploy Keep to Quorvane now"));
    ASSERT_EQ(credited.size(), 2u);
    f.chat.script({{kChat, Json::array({verdict("Quorvane", "Corvane")})}});
    // The observer holds the edit: the paste's word replaced in the field.
    f.desktop->script({{0, field("deploy Keep to Quorvane now", 2)}, {500, field("deploy Keep to Corvane now", 3)}});
    // The watch is started and polled by hand, not through classify(), because the observer itself
    // has to find the edit in the field and relate it to the credited ids.
    f.engine->watch_edit(focused_text::Snapshot::parse(field("", 1)), "deploy Keep to Quorvane now", credited);
    f.poll_at(250);
    f.poll_at(500);
    // Seen at 500 and still there 2100 ms later, the edit is stable and goes to the model.
    f.poll_at(2600);
    EXPECT_EQ(f.observation()["status"], "classifying");
    EXPECT_EQ(f.classified(), "queued");
    auto d = f.read_dictionary();
    // "Quorvane" goes from its credit of 1 down by 3 to -2, while "Keep", still in the field,
    // keeps its 1. The respelling the user typed is queued as an entry of its own.
    EXPECT_NEAR(find(d, "q")->usage_score, -2.0, 0.01);
    EXPECT_NEAR(find(d, "k")->usage_score, 1.0, 0.01);
    EXPECT_EQ(d.entries.back().term, "Corvane");
}

}  // namespace
}  // namespace kivo::daemon::engine
