// The engine's microphone: capture start and stop with the pw-record stand-in.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>

#include "core/error.hpp"
#include "daemon/engine/engine.hpp"
#include "engine_fakes.hpp"
#include "stand-ins/stand_ins.hpp"
#include "support/stand_in_servers.hpp"
#include "quiet_desktop.hpp"
#include "support/support.hpp"

namespace kivo::daemon::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rt = kivo::runtime;
using protocol::Action;
using protocol::Phase;

// A desktop that answers every probe at once and records the submaps.
class RecordingDesktop final : public test::QuietDesktop {
public:
    // Ignores its argument and never suspends, so a start sees whatever window the test set last.
    rt::Awaitable<Json> context(bool) override {
        std::lock_guard lock(mutex_);
        co_return window;
    }
    rt::Awaitable<void> submap(std::string name) override {
        std::lock_guard lock(mutex_);
        submaps_.push_back(std::move(name));
        co_return;
    }

    // Returns a copy made under the lock, because engine work on the runtime's threads may still
    // be adding names.
    std::vector<std::string> submaps() {
        std::lock_guard lock(mutex_);
        return submaps_;
    }

    Json window = Json::object();  // the capture-start context of the active window

private:
    std::mutex mutex_;
    std::vector<std::string> submaps_;
};

// An engine with a temporary home, a fake recorder and a recording desktop, driven from the test's
// own thread. The fixture starts no engine loop: requests and ticks happen when a test calls them,
// so a recording that has ended is noticed at the next tick.
struct Microphone {
    explicit Microphone(const std::string& mode)
        : paths(config::Paths::discover()),
          channel(engine_channel()),
          app(App::create(paths, config::Settings::defaults(), credentials::Keys{}, channel.first, 0)),
          desktop(std::make_shared<RecordingDesktop>()),
          engine(std::make_unique<Engine>(app, false)) {
        // The mode file sets how the fake recorder behaves: "counter" delivers sound, "exit" ends
        // at once.
        recorder.fixture("pw-record.mode", mode + "\n");
        engine->set_desktop(desktop);
        engine->set_warm_opener(open_warm_microphone);
    }
    ~Microphone() {
        // The shutdown needs a working runtime to run on, so the engine is told to stop and
        // destroyed before the runtime goes down.
        runtime.block_on(engine->handle(Envelope(envelope::Shutdown{})));
        engine.reset();
        runtime.shutdown();
    }

    Json request(Action action) {
        auto [tx, rx] = rt::oneshot<Json>();
        protocol::Request r;
        r.action = action;
        runtime.block_on(engine->handle(Envelope(envelope::Request{r, rt::Clock::now(), std::move(tx)})));
        // handle has finished by now, so close picks up the reply without waiting. A request that
        // was never answered gives a null Json.
        return rx.close().value_or(Json());
    }
    Status status() {
        // The app is passed as a parameter because a coroutine keeps its parameters in its frame,
        // but not its lambda's captures. The other coroutine lambdas here do the same.
        return runtime.block_on([](App app) -> rt::Awaitable<Status> {
            auto guard = co_await app.status->read();
            co_return *guard;
        }(app));
    }
    // Ticks until the engine holds no recording (the tick stops one that ended).
    bool tick_until_idle_or_error() {
        // Any phase other than Recording and Testing ends the wait, so callers check the final
        // phase themselves. The result is false if the time runs out first.
        return test::eventually([&] {
            runtime.block_on(engine->tick());
            auto phase = status().phase;
            return phase != Phase::Recording && phase != Phase::Testing;
        });
    }
    std::vector<fs::path> recordings() const {
        std::vector<fs::path> out;
        for (const auto& dir : {paths.runtime_dir, paths.data_dir / "archive"}) {
            // With an error code the iterator does not throw: a directory that does not exist yet
            // simply counts as holding no recordings.
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(dir, ec))
                if (e.path().extension() == ".wav") out.push_back(e.path());
        }
        return out;
    }

    // Members are built in the order of declaration, so the home and the fake recorder are in
    // place before the constructor discovers paths and creates the app, and they outlast both.
    test::TempHome home;
    test::StandIns recorder{{"pw-record"}};
    rt::Runtime runtime{2};
    config::Paths paths;
    std::pair<EngineSender, EngineReceiver> channel;
    App app;
    std::shared_ptr<RecordingDesktop> desktop;
    std::unique_ptr<Engine> engine;
};


// Both keys (the stream goes to a closed loopback port) and, from the review
// service, an open review whose window has focus.
struct Routed : Microphone {
    Routed() : Microphone("counter") {
        runtime.block_on([](App app) -> rt::Awaitable<void> {
            auto keys = co_await app.keys->write();
            *keys = credentials::Keys{.cerebras = "c-key", .soniox = "s-key"};
        }(app));
        // Tests change single fields of this object before a start to move the focus elsewhere.
        desktop->window = Json{{"address", "0x1a"}, {"review_id", kReview}, {"composer_id", nullptr}};
    }
    // Puts the review straight into the app's state under its write lock, without running a
    // correction. Call it before the start that should see it.
    void review(bool busy) {
        runtime.block_on([](App app, bool busy) -> rt::Awaitable<void> {
            auto state = co_await app.review.state().write();
            state->active = review::ReviewState{.id = kReview, .busy = busy};
        }(app, busy));
    }
    void correction(bool on) {
        runtime.block_on([](App app, bool on) -> rt::Awaitable<void> {
            auto settings = co_await app.settings->write();
            settings->correction_enabled = on;
        }(app, on));
    }

    // The focused window and the review state carry this same id, which is how a start finds that
    // the window belongs to the open review.
    static constexpr const char* kReview = "6f1c2b9e-8d1a-4c3e-9a57-2b8f0e4d1c3a";
    test::ScopedEnv soniox{"KIVO_SONIOX_STREAM_BASE", "ws://127.0.0.1:1"};
};

TEST(EngineCapture, ADictationIntoTheFocusedReviewWindowIsATurnOfThatReview) {
    {
        // Each case has its own scope, so one engine is shut down and its environment restored
        // before the next is built.
        Routed m;
        m.review(false);
        m.correction(true);
        EXPECT_EQ(m.request(Action::Start), kOk);
        EXPECT_EQ(m.engine->live().review_capture, Routed::kReview);
    }
    {
        Routed m;
        m.review(false);
        m.correction(false);
        EXPECT_EQ(m.request(Action::Start), kOk);
        EXPECT_EQ(m.engine->live().review_capture, std::nullopt) << "without correction no review";
    }
    {
        Routed m;
        m.review(false);
        m.correction(true);
        EXPECT_EQ(m.request(Action::TestStart), kOk);
        EXPECT_EQ(m.engine->live().review_capture, std::nullopt) << "a microphone test";
    }
}

TEST(EngineCapture, ABusyFocusedReviewRefusesTheStartBeforeAnythingChanges) {
    Routed m;
    m.review(true);
    m.correction(true);
    const Json refused{{"ok", false}, {"error", "Wait for the correction conversation to respond"}};
    EXPECT_EQ(m.request(Action::Start), refused);
    auto s = m.status();
    EXPECT_EQ(s.phase, Phase::Error);
    EXPECT_EQ(s.message, "Wait for the correction conversation to respond");
    // The list is compared whole: one kivo_recording entry before the error would mean that the
    // start had begun before it was refused.
    EXPECT_EQ(m.desktop->submaps(), std::vector<std::string>{"kivo_error"}) << "never kivo_recording";
    EXPECT_TRUE(m.recorder.calls_of("pw-record").empty()) << "no recorder";
    EXPECT_TRUE(m.recordings().empty());
    EXPECT_FALSE(m.engine->session());

    // The review is still busy, so this start shows that only focus on it causes the refusal, and
    // that the earlier error does not block a new start.
    m.desktop->window["review_id"] = nullptr;  // another window has focus
    EXPECT_EQ(m.request(Action::Start), kOk);
    EXPECT_EQ(m.engine->live().review_capture, std::nullopt);
}

TEST(EngineCapture, ADictationIntoTheFocusedComposerRefinesItsDraftEvenWhileBusy) {
    Routed m;
    auto state = m.runtime.block_on(m.app.composer.begin("source", "Draft", "0x2b", "Slack"));
    // A busy review refuses a start; a busy composer must not.
    m.runtime.block_on(m.app.composer.set_busy(state.id, true));
    m.desktop->window["composer_id"] = state.id;
    EXPECT_EQ(m.request(Action::Start), kOk);
    EXPECT_EQ(m.engine->live().composer_capture, state.id);
}

TEST(EngineCapture, AMicrophoneTestRecordsFromTheWarmSourceAndLeavesNothing) {
    Microphone m("counter");
    EXPECT_EQ(m.request(Action::TestStart), kOk);
    EXPECT_EQ(m.status().phase, Phase::Testing);
    // The test does write a WAV file while it runs, which gives the check for an empty list after
    // the stop its meaning.
    EXPECT_EQ(m.recordings().size(), 1u);
    // The level reaches the status through ticks, so each attempt runs one before looking.
    EXPECT_TRUE(test::eventually([&] {
        m.runtime.block_on(m.engine->tick());
        return m.status().level > 0.0f;
    }));
    EXPECT_EQ(m.request(Action::Stop), kOk) << "any stop ends a test";
    auto s = m.status();
    EXPECT_EQ(s.phase, Phase::Idle);
    EXPECT_EQ(s.message, "Microphone test finished; no audio was uploaded.");
    EXPECT_TRUE(m.recordings().empty());
    EXPECT_FALSE(m.engine->session());
    EXPECT_EQ(m.recorder.calls_of("pw-record").size(), 1u) << "the warm source recorded it";
    // The first stop already ended the test, so a second one is refused instead of being accepted
    // silently.
    EXPECT_EQ(m.request(Action::TestStop), (Json{{"ok", false}, {"error", "Microphone test is not running"}}));
}

TEST(EngineCapture, ARecorderThatExitsFailsTheStartAndLeavesNoRecording) {
    // Every start exits at once: the warm source, then the cold capture that
    // has already created the session's WAV file.
    Microphone m("exit");
    EXPECT_EQ(m.request(Action::Start),
              (Json{{"ok", false}, {"error", "PipeWire recorder exited; check the selected microphone"}}));
    auto s = m.status();
    EXPECT_EQ(s.phase, Phase::Error);
    EXPECT_EQ(s.message, "PipeWire recorder exited; check the selected microphone");
    EXPECT_TRUE(m.recordings().empty()) << "the failed start's WAV file is removed";
    EXPECT_FALSE(m.engine->session()) << "no session record, so no history row";
    auto submaps = m.desktop->submaps();
    // The assertion guards the two index reads below. Only the first two entries are fixed, and
    // more may follow the reset.
    ASSERT_GE(submaps.size(), 2u);
    EXPECT_EQ(submaps[0], "kivo_recording");
    EXPECT_EQ(submaps[1], "reset");
    EXPECT_EQ(m.recorder.calls_of("pw-record").size(), 2u) << "the warm source, then the cold capture";
}

TEST(EngineCapture, ARecorderWithoutRawFailsThePressAndTheLogSaysWhy) {
    // Debian 12's pw-record refuses --raw: the reply stays the capture's
    // sentence, and the recorder's own complaint is in the failed start's
    // log events (the warm source's, then the cold capture's).
    test::LogCapture log;
    // Built after the log capture and so destroyed before it, which keeps the events of the
    // engine's shutdown inside the capture.
    Microphone m("counter");
    // The mode is still "counter", so it is this version alone that makes both starts fail.
    m.recorder.fixture("pw-record.version", "0.3.65\n");
    EXPECT_EQ(m.request(Action::Start),
              (Json{{"ok", false}, {"error", "PipeWire recorder exited; check the selected microphone"}}));
    for (const char* name : {"warm_capture_start_failed_falling_back_to_cold", "capture_start_failed"}) {
        auto events = log.events(name);
        // One event for each name: the warm source is tried once and the cold capture once, with
        // no further attempt.
        ASSERT_EQ(events.size(), 1u) << name;
        const auto& fields = events[0]["fields"];
        EXPECT_EQ(fields["error"], "PipeWire recorder exited; check the selected microphone") << name;
        // Only the beginning is compared, since the recorder may print more after its complaint.
        EXPECT_TRUE(fields["recorder_stderr"].get<std::string>().starts_with("pw-record: unrecognized option '--raw'"))
            << fields;
    }
    EXPECT_TRUE(m.recordings().empty());
}

TEST(EngineCapture, APressAndAReleaseNeverWaitLongOnTheDictionary) {
    // A dictionary operation that does not end holds the writer lock (as a
    // huge file being read would): the press records anyway, the release
    // stops anyway, each after the short wait, and nothing is lost.
    test::LogCapture log;
    Microphone m("counter");
    // Takes the audio stream, so the recording can outlast the 800 ms needed below.
    test::SonioxStandIn soniox;
    m.runtime.block_on([](App app) -> rt::Awaitable<void> {
        auto keys = co_await app.keys->write();
        *keys = credentials::Keys{.cerebras = std::nullopt, .soniox = "s-key"};
    }(m.app));
    // entered tells the test that the lock is held, and release lets the operation end.
    std::promise<void> entered, release;
    // Shared, because the operation below is copied into the coroutine and a plain future can only
    // be moved.
    auto released = release.get_future().share();
    auto hold = [&entered, released](dictionary::Dictionary&) {
        entered.set_value();
        released.wait();
        return dictionary::Outcome<dictionary::Nothing>{};
    };
    auto holding = [](dictionary::Service service, decltype(hold) op) -> rt::Awaitable<void> {
        auto work = service.transact(std::move(op));
        co_await std::move(work);
    };
    auto holder = rt::spawn(m.runtime.executor(), holding(m.app.dictionary(), hold));
    // Without this wait the press could reach the dictionary before the lock was taken, and the
    // test would pass without any contention.
    entered.get_future().wait();

    auto started = std::chrono::steady_clock::now();
    // The lock is let go only at the end of the test, so a start that waited for it without a
    // limit would hang here rather than just be slow.
    EXPECT_EQ(m.request(Action::Start), kOk);
    auto pressed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(m.status().phase, Phase::Recording);
    // Long enough to be sent (a shorter one never reaches the dictionary).
    ASSERT_TRUE(test::eventually([&] {
        m.runtime.block_on(m.engine->tick());
        return m.status().elapsed_ms >= 800;
    }));
    started = std::chrono::steady_clock::now();
    EXPECT_EQ(m.request(Action::Stop), kOk);
    auto stopped = std::chrono::steady_clock::now() - started;
    // The limits are far above the 300 ms wait, so a slow machine does not fail the test.
    EXPECT_LT(pressed, std::chrono::seconds(2)) << "one wait of 300 ms";
    EXPECT_LT(stopped, std::chrono::seconds(3)) << "one wait of 300 ms, and the recorder's stop";
    EXPECT_NE(m.status().phase, Phase::Recording);
    std::vector<std::string> purposes;
    for (auto& e : log.events("dictionary_wait_exceeded")) purposes.push_back(e["fields"]["purpose"]);
    // Exactly one exceeded wait for each gesture, in this order; a second wait within either would
    // add an entry.
    EXPECT_EQ(purposes, (std::vector<std::string>{"press", "release"}));

    // The join waits for the operation to end, so it must be released first or the two would wait
    // on each other.
    release.set_value();
    m.runtime.block_on(holder.join());
}

TEST(EngineCapture, AColdCaptureFollowsAFailedWarmStart) {
    Microphone m("counter");
    // The queue holds one entry, which the first recorder start uses up. Later starts follow the
    // "counter" mode again.
    m.recorder.fixture("pw-record.queue", "exit\n");  // the warm source only
    EXPECT_EQ(m.request(Action::TestStart), kOk);
    EXPECT_EQ(m.status().phase, Phase::Testing);
    EXPECT_EQ(m.request(Action::TestStop), kOk);
    EXPECT_EQ(m.status().message, "Microphone test finished; no audio was uploaded.");
    EXPECT_TRUE(m.recordings().empty());
    // The failed warm source, the cold capture, and the warm source the end
    // of the test brought back.
    EXPECT_EQ(m.recorder.calls_of("pw-record").size(), 3u);
}

TEST(EngineCapture, WithoutASonioxKeyTheRecordingStopsWithTheKeySentence) {
    Microphone m("counter");
    // A missing key does not refuse the start: the request succeeds, and the failure shows once a
    // tick stops the recording.
    EXPECT_EQ(m.request(Action::Start), kOk);
    ASSERT_TRUE(m.tick_until_idle_or_error());
    auto s = m.status();
    EXPECT_EQ(s.phase, Phase::Error);
    EXPECT_EQ(s.message, "Soniox key is not configured");
    // Unlike a start that fails, this one leaves a session record that carries the error. The
    // assertion comes first because the lines below read through it.
    ASSERT_TRUE(m.engine->session());
    EXPECT_EQ(m.engine->session()->status, "error");
    EXPECT_EQ(m.engine->session()->error, "Soniox key is not configured");
}

}  // namespace
}  // namespace kivo::daemon::engine
