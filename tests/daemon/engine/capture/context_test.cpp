// The engine's diagnostic screen collection, the chat-field repair it offers
// the delivery, and a recording whose stream broke off with words already
// final. Valid settings never turn the collection on, so these tests place a
// session whose settings snapshot does, and set the shared settings as the
// arrival of a result needs them.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "core/error.hpp"
#include "daemon/engine/capture/context_collection.hpp"
#include "daemon/engine/engine.hpp"
#include "engine_fakes.hpp"
#include "engine_rig.hpp"
#include "quiet_desktop.hpp"
#include "support/support.hpp"

namespace kivo::daemon::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rt = kivo::runtime;
using protocol::Phase;

// A desktop whose screen collection answers after `delay` with `answer`,
// recording what it was asked.
class CollectingDesktop final : public test::QuietDesktop {
public:
    rt::Awaitable<Json> collect_context(Json target, std::vector<std::string> rejected) override {
        {
            // The inner block releases the lock before the sleep below, so the mutex is not held
            // while the coroutine is suspended and the getters stay usable during a long delay.
            std::lock_guard lock(mutex_);
            targets_.push_back(target);
            rejected_ = std::move(rejected);
        }
        // With the default delay of zero the answer comes without suspending here.
        if (delay.count() > 0) co_await rt::sleep_for(delay);
        co_return answer;
    }
    rt::Awaitable<void> submap(std::string name) override {
        std::lock_guard lock(mutex_);
        submaps_.push_back(std::move(name));
        co_return;
    }

    // The getters return copies made under the lock, because a collection running on the engine's
    // runtime may add to the vectors while the test reads them.
    std::vector<Json> targets() {
        std::lock_guard lock(mutex_);
        return targets_;
    }
    std::vector<std::string> rejected() {
        std::lock_guard lock(mutex_);
        return rejected_;
    }
    std::vector<std::string> submaps() {
        std::lock_guard lock(mutex_);
        return submaps_;
    }

    // The lock does not cover the answer or the delay. A test that changes one does so before it
    // starts the collection.
    Json answer = Json{{"ocr", {{"result", {{"text", "kubectl rollout"}}}}}, {"status", "ok"}};
    rt::Duration delay{0};

private:
    std::mutex mutex_;
    std::vector<Json> targets_;
    std::vector<std::string> rejected_;
    std::vector<std::string> submaps_;
};

config::Settings collecting_settings() {
    auto settings = config::Settings::defaults();
    settings.diagnostic_context_enabled = true;  // refused by validation; injected
    return settings;
}

// The placeholder a record carries between the start of a collection and the arrival of its
// result. A result is accepted while the record still holds this value.
const Json kCollecting = Json{{"status", "collecting"}};

struct Fixture : EngineRig<CollectingDesktop> {
    explicit Fixture(bool headless = false) : EngineRig(headless) {}

    // The shared (current) settings.
    void current(bool diagnostic) {
        // The lambda captures nothing and takes what it needs as parameters, since a coroutine
        // keeps its parameters in its own frame, while captures would stay behind in the temporary
        // lambda object.
        on([](App app, bool diagnostic) -> rt::Awaitable<void> {
            auto settings = co_await app.settings->write();
            settings->diagnostic_context_enabled = diagnostic;
        }(app, diagnostic));
    }
    // A session as capture start leaves it, with the target window recorded.
    store::SessionRecord session(const std::string& id, config::Settings settings = collecting_settings(),
                                 protocol::SessionMode mode = protocol::SessionMode::Dictation) {
        // The third argument becomes the record's context. The collection is later expected to
        // hand exactly this address object to the desktop as its target.
        auto record = store::SessionRecord::create(id, std::move(settings), Json{{"address", "0x1a"}});
        record.mode = mode;
        record.status = "recording";
        return record;
    }
    // The next message the engine's tasks sent, within `limit`.
    std::optional<Envelope> next_message(rt::Duration limit = 10s) {
        // When the limit passes without a message the value is empty, which tests use to show that
        // nothing was sent.
        auto received = on(channel.second.recv_for(limit));
        return std::move(received.value);
    }
    // Gives nullopt both on a timeout and when the next message is of another kind, and in the
    // second case that message is used up.
    std::optional<envelope::ContextCollected> next_collected(rt::Duration limit = 10s) {
        auto message = next_message(limit);
        if (!message) return std::nullopt;
        auto* collected = std::get_if<envelope::ContextCollected>(&*message);
        if (!collected) return std::nullopt;
        return std::move(*collected);
    }
    // No engine loop reads the channel here, so the test takes the result from it and hands it to
    // the engine itself. That lets a test change the session or the settings between the two
    // steps.
    void deliver(std::string id, Json collected) {
        on(engine->handle(Envelope(envelope::ContextCollected{std::move(id), std::move(collected)})));
    }
    // Reads the saved record rather than the live session. A missing record and a record without a
    // collected context both come back as nullopt.
    std::optional<Json> stored_context(const std::string& id) {
        auto record = on(app.repository.detail(id));
        if (!record) return std::nullopt;
        return record->collected_context;
    }

};

TEST(ContextCollection, ASessionThatAsksCollectsTheTargetWindowWithoutRejectedTerms) {
    Fixture f;
    f.current(true);
    // The session has to be in place before the start call, which takes its settings snapshot,
    // target and id from it.
    f.engine->live().session = f.session("s1");
    f.on(f.engine->start_context_collection(false));
    EXPECT_EQ(f.engine->session()->collected_context, kCollecting);

    auto collected = f.next_collected();
    ASSERT_TRUE(collected);
    EXPECT_EQ(collected->session_id, "s1");
    EXPECT_EQ(collected->collected, f.desktop->answer);
    ASSERT_EQ(f.desktop->targets().size(), 1u);
    EXPECT_EQ(f.desktop->targets()[0], (Json{{"address", "0x1a"}})) << "the context recorded at capture start";

    f.deliver("s1", collected->collected);
    EXPECT_EQ(f.engine->session()->collected_context, f.desktop->answer);
    EXPECT_EQ(f.stored_context("s1"), f.desktop->answer) << "the record is saved with it";
    // The first delivery replaced the collecting placeholder, so this second one for the same
    // session finds nothing waiting and is dropped.
    f.deliver("s1", Json{{"status", "late"}});
    EXPECT_EQ(f.engine->session()->collected_context, f.desktop->answer) << "only a collecting record takes one";
}

TEST(ContextCollection, RejectedTermsReachTheCollector) {
    Fixture f;
    auto service = f.app.dictionary();
    dictionary::EntryFields fields;
    fields.term = "Quorvane";
    fields.status = "rejected";
    // The term is saved before the collection starts, because the rejected terms are read from the
    // dictionary on the way to the desktop.
    f.on(service.save_entry(std::nullopt, fields));
    f.engine->live().session = f.session("s1");
    f.on(f.engine->start_context_collection(false));
    ASSERT_TRUE(f.next_collected());
    EXPECT_EQ(f.desktop->rejected(), std::vector<std::string>{"Quorvane"});
}

TEST(ContextCollection, NoCollectionWithoutTheSettingForATestHeadlessOrWithoutASession) {
    struct Case {
        const char* name;
        bool headless;
        bool test;
        bool diagnostic;
        bool with_session;
    };
    // Each row differs in one condition from a session that would collect: the snapshot setting,
    // the test flag, the headless engine or the presence of a session. A failing row therefore
    // points at one check.
    const Case cases[] = {
        {"valid settings", false, false, false, true},
        {"microphone test", false, true, true, true},
        {"headless", true, false, true, true},
        {"no session", false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.headless);
        auto settings = config::Settings::defaults();
        settings.diagnostic_context_enabled = c.diagnostic;
        if (c.with_session) f.engine->live().session = f.session("s1", settings);
        f.on(f.engine->start_context_collection(c.test));
        // Without a session there is no record to look into, so this check applies to the other
        // three rows.
        if (c.with_session) { EXPECT_FALSE(f.engine->session()->collected_context); }
        // Absence can be shown only by waiting, so each row spends the full 300 ms here. The
        // desktop is checked as well, in case a collection ran without sending its result.
        EXPECT_FALSE(f.next_message(300ms)) << "no collection task";
        EXPECT_TRUE(f.desktop->targets().empty());
    }
}

TEST(ContextCollection, AScreenVocabularyDictationLeavesTheCollectionToItsStream) {
    Fixture f;
    auto settings = collecting_settings();
    // With this setting a dictation's stream gathers the screen terms. The record is still marked
    // as collecting, but the start call launches no task of its own, so no message follows.
    settings.soniox_screen_vocabulary = true;
    f.engine->live().session = f.session("s1", settings);
    f.on(f.engine->start_context_collection(false));
    EXPECT_EQ(f.engine->session()->collected_context, kCollecting);
    EXPECT_FALSE(f.next_message(300ms));

    // A voice action has no vocabulary stream: it collects itself.
    f.engine->live().session = f.session("s2", settings, protocol::SessionMode::Execution);
    f.on(f.engine->start_context_collection(false));
    auto collected = f.next_collected();
    ASSERT_TRUE(collected);
    EXPECT_EQ(collected->session_id, "s2");
}

TEST(ContextCollection, ACollectorSlowerThanThreeSecondsEndsAsATimeout) {
    Fixture f;
    // One second beyond the three-second deadline, so the desktop's answer comes too late to be
    // used.
    f.desktop->delay = 4s;
    f.engine->live().session = f.session("s1");
    auto started = rt::Clock::now();
    f.on(f.engine->start_context_collection(false));
    // The wait is longer than the default so that a slow machine does not turn the expected
    // timeout message into a missing one.
    auto collected = f.next_collected(20s);
    ASSERT_TRUE(collected);
    EXPECT_EQ(collected->collected, (Json{{"reason", "collection deadline exceeded"}, {"status", "timeout"}}));
    // Only a lower bound is checked: the timeout must not be reported before the deadline, while
    // an upper bound would depend on the machine's load.
    EXPECT_GE(rt::Clock::now() - started, 3s);
    // The comparison above ignores how the value is written out. This one also fixes the
    // serialized form, with reason before status.
    EXPECT_EQ(collected->collected.dump(), R"({"reason":"collection deadline exceeded","status":"timeout"})");
}

TEST(ContextCollection, AnUnreadableDictionaryIsReportedAsUnavailable) {
    Fixture f;
    // The file is broken before the collection starts. Its rejected terms then cannot be read, and
    // the failure is reported as a result instead of leaving the record collecting.
    test::write_file(f.paths.data_dir / "auto-dictionary.json", "{not json");
    f.engine->live().session = f.session("s1");
    f.on(f.engine->start_context_collection(false));
    auto collected = f.next_collected();
    ASSERT_TRUE(collected);
    EXPECT_EQ(collected->collected, (Json{{"reason", "dictionary unavailable"}, {"status", "unavailable"}}));
    EXPECT_TRUE(f.desktop->targets().empty()) << "nothing is collected without the rejected terms";
}

TEST(ContextCollection, AResultIsDiscardedWhenTheCurrentSettingIsOff) {
    Fixture f;
    // The session's snapshot still allows the collection, so it starts and produces a full answer.
    // The shared setting is consulted when the result arrives, and it decides whether the answer
    // is kept.
    f.current(false);
    f.engine->live().session = f.session("s1");
    f.on(f.engine->start_context_collection(false));
    auto collected = f.next_collected();
    ASSERT_TRUE(collected);
    f.deliver("s1", collected->collected);
    EXPECT_EQ(f.engine->session()->collected_context,
              (Json{{"reason", "collection disabled"}, {"status", "discarded"}}));
}

TEST(ContextCollection, AnOldSessionsResultIsStoredOnlyWhileItsRecordIsCollecting) {
    Fixture f;
    f.current(true);
    f.engine->live().session = f.session("old");
    f.on(f.engine->start_context_collection(false));
    // The record must be saved while it is still collecting. Once another session takes its place,
    // the stored copy is all that a result for the old id can be matched against.
    f.on(f.engine->persist());
    auto collected = f.next_collected();
    ASSERT_TRUE(collected);
    EXPECT_EQ(f.stored_context("old"), kCollecting);

    // The new session uses default settings and collects nothing, so a context appearing on it
    // could only have come from the old session's result.
    f.engine->live().session = f.session("new", config::Settings::defaults());
    f.deliver("old", collected->collected);
    EXPECT_EQ(f.stored_context("old"), f.desktop->answer);
    EXPECT_FALSE(f.engine->session()->collected_context) << "the current session is untouched";
    // The stored record now holds the answer instead of the placeholder, so the rule for the live
    // session applies to the saved one too.
    f.deliver("old", Json{{"status", "late"}});
    EXPECT_EQ(f.stored_context("old"), f.desktop->answer) << "a finished collection is kept";
}

TEST(ContextCollection, TheChatFieldRepairReadsTheCurrentSession) {
    Fixture f;
    EXPECT_FALSE(f.engine->empty_chatgpt_observation_field()) << "no session";
    focused_text::Snapshot sent{.focused = true, .valid = false, .program = "chatgpt", .frontend = "web",
                                .timestamp_ms = 1000, .focus_generation = 2, .revision = 8};
    // The later snapshot differs from the sent one in its revision alone, 9 against 8. The
    // repaired field must carry 9, which shows that it is built from the latest observation.
    auto latest = sent;
    latest.revision = 9;
    auto record = f.session("s1", config::Settings::defaults());
    record.context["focused_text"] = sent.to_json();
    record.context["focused_text_latest"] = latest.to_json();
    // Both snapshots have to come from the same window for the repair to be offered.
    record.context["focused_text_same_window"] = true;
    f.engine->live().session = record;
    auto repaired = f.engine->empty_chatgpt_observation_field();
    ASSERT_TRUE(repaired);
    // Both recorded snapshots are marked invalid with no text. The repair returns a valid field
    // whose text is a single newline.
    EXPECT_TRUE(repaired->valid);
    EXPECT_EQ(repaired->text, "\n");
    EXPECT_EQ(repaired->revision, 9u);

    // With one character in the field it is no longer empty, so no repair is offered. Cursor and
    // anchor move to 1 to match the text.
    latest.text = "x";
    latest.cursor = latest.anchor = 1;
    record.context["focused_text_latest"] = latest.to_json();
    f.engine->live().session = record;
    EXPECT_FALSE(f.engine->empty_chatgpt_observation_field());
}

// A capture that stops with an error while its stream has already failed.
class FailedCapture final : public capture::ActiveCapture {
public:
    float level() const override { return 0.0f; }
    bool finished() const override { return true; }
    rt::Awaitable<std::uint64_t> stop() override {
        throw Error("PipeWire recorder stopped before the recording finished");
        // Not reached, but its presence makes the function a coroutine. The error is then raised
        // when the result is awaited and not at the call itself.
        co_return 0;
    }
};

// As in the capture above, the trailing co_return makes this a coroutine, so the exception ends up
// in the spawned task. It carries both the words already final and the reason for the break.
rt::Awaitable<stt::StreamResult> broken_off(std::string text, std::string reason) {
    throw stt::IncompleteTranscript(std::move(text), std::move(reason));
    co_return stt::StreamResult{};
}

TEST(CaptureStop, WordsFinalBeforeTheStreamBrokeOffAreHeldNotReportedAsAnError) {
    Fixture f;
    auto record = f.session("s1", config::Settings::defaults());
    f.engine->live().session = record;
    auto wav = f.paths.runtime_dir / "s1.wav";
    // The content does not matter to the test. The file has to exist so that its removal can be
    // checked at the end.
    test::write_file(wav, "RIFF");
    f.engine->live().pending_audio = wav;
    auto ex = f.runtime.executor();
    auto task = rt::spawn(ex, broken_off("Hello wor", "Soniox connection closed"));
    // Waits until the stream's task has failed, so that the stop below meets a finished failure
    // rather than a race. Waiting does not raise the task's exception, which is left for the
    // engine to find.
    f.on(task.wait());
    // The start time is set two seconds back, which gives the transcription time checked below a
    // known lower bound of 2000 ms without a real wait.
    f.engine->live().stream.emplace(
        capture::StreamingSession(std::move(task), rt::spawn(ex, nothing()), rt::Clock::now() - 2s));
    // The capture fails on stop too. Its PipeWire error must not hide the recovered words, so the
    // message expected below names the stream's reason instead.
    f.engine->live().recording = capture::Recording{
        .capture = std::make_unique<FailedCapture>(), .started_at = rt::Clock::now(), .capture_mode = "cold"};

    f.on(f.engine->stop(true, true));  // submit-continue: neither may follow
    auto s = f.status();
    EXPECT_EQ(s.phase, Phase::Held);
    EXPECT_EQ(s.message,
              "Incomplete transcript: Soniox connection closed. Review and copy the recovered words, or cancel to "
              "discard. Nothing was pasted or executed.");
    EXPECT_EQ(s.pending_text, "Hello wor");
    // The recovered words are kept on the session as raw text, and the delivery is recorded as not
    // attempted although the stop asked for a submit.
    const auto& held = *f.engine->session();
    EXPECT_EQ(held.status, "incomplete");
    EXPECT_EQ(held.raw_text, "Hello wor");
    EXPECT_EQ(held.delivery, "not_attempted");
    ASSERT_TRUE(held.stt_ms);
    EXPECT_GE(*held.stt_ms, 2000u) << "counted from the stream's start";
    EXPECT_FALSE(f.engine->live().recording.has_value()) << "no new recording after submit-continue";
    EXPECT_FALSE(fs::exists(wav)) << "the runtime recording is removed";
    ASSERT_FALSE(f.desktop->submaps().empty());
    // The last submap requested must be the reset one, so the desktop is not left in a recording
    // keymap while the words are held.
    EXPECT_EQ(f.desktop->submaps().back(), "reset");
    // The incomplete status must also reach the repository, so the recovered words do not depend
    // on the live session alone.
    auto stored = f.on(f.app.repository.detail("s1"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, "incomplete");
}

}  // namespace
}  // namespace kivo::daemon::engine
