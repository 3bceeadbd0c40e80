#include "audio/warm.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "stand-ins/stand_ins.hpp"

namespace kivo::audio {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

std::string error_of(const std::function<void()>& f) { return test::message_of(f); }

// A warm capture on the pw-record stand-in, with helpers that run its
// coroutines from the test thread.
struct Warm {
    test::TempDir dir;
    test::StandIns desktop{{"pw-record"}};
    WarmCapture capture;

    explicit Warm(const std::string& mode, std::chrono::milliseconds pre_roll = 195ms,
                  const std::string& microphone = "auto", std::chrono::milliseconds idle_read = kIdleRead)
        : capture(WarmCapture::with_pre_roll(microphone, pre_roll, idle_read)) {
        desktop.fixture("pw-record.mode", mode + "\n");
    }
    ~Warm() { block_on(capture.shutdown()); }

    void ensure() { block_on(capture.ensure_source()); }
    WarmSession start(const std::string& name, std::uint64_t max_seconds = 60,
                      std::optional<ChunkSender> sender = std::nullopt) {
        return block_on(capture.start_session_streaming(dir.path() / name, max_seconds, std::move(sender)));
    }
    fs::path path(const std::string& name) const { return dir.path() / name; }
    // Waits until the pre-roll is full and its newest sample is `last` (when given).
    bool pre_roll_full(std::optional<std::int16_t> last = std::nullopt) {
        return test::eventually([&] {
            auto p = capture.pre_roll();
            return p.size() == 3120 && (!last || p.back() == *last);
        });
    }
};

TEST(WarmCapture, NothingRunsUntilTheSourceIsEnsured) {
    Warm w("counter");
    EXPECT_FALSE(w.capture.recorder_pid());
    EXPECT_EQ(w.capture.level(), 0.0f);
    EXPECT_TRUE(w.desktop.calls_of("pw-record").empty());
    w.ensure();
    EXPECT_TRUE(w.capture.recorder_pid());
    w.ensure();
    EXPECT_EQ(w.desktop.calls_of("pw-record").size(), 1u) << "a live source is kept";
}

TEST(WarmCapture, ASessionBeginsWithExactlyThePreRollInItsWavAndStream) {
    // 20,000 bytes, then silence from the recorder: the ring ends at sample 9,999.
    Warm w("counter bytes=20000");
    w.ensure();
    ASSERT_TRUE(w.pre_roll_full(9999));
    auto [tx, rx] = runtime::channel<Chunk>(512);
    auto session = w.start("a.wav", 60, std::move(tx));
    auto first = drain(rx);
    ASSERT_EQ(first.size(), 1u) << "one full chunk leaves at once, the rest waits for live audio";
    EXPECT_EQ(first[0].size(), 3200u);
    EXPECT_FALSE(session.finished());
    EXPECT_EQ(session.stop(), 195u);
    auto samples = read_wav(w.path("a.wav"));
    ASSERT_EQ(samples.size(), 3120u);
    EXPECT_EQ(samples.front(), 6880);
    EXPECT_EQ(counter_break(samples), samples.size());
    auto streamed = first;
    for (auto& c : drain(rx)) streamed.push_back(std::move(c));
    EXPECT_EQ(samples_of(streamed), samples);
    EXPECT_FALSE(block_on(rx.recv())) << "the stop ends the stream's audio";
}

// Between sessions the reader leaves the recorder's output in the pipe (here
// for as long as the pipe allows, about a second): a session still begins with exactly the
// newest pre-roll, whether it waits in the pipe alone or in the ring and the
// pipe.
TEST(WarmCapture, ThePreRollIsTheNewestAudioWhereverItWaits) {
    struct Case {
        int bytes;
        std::int16_t first;
        std::size_t size;
    } cases[] = {
        {8000, 880, 3120},  // the pipe holds more than the pre-roll: its older part is dropped
        {4000, 0, 2000},    // the ring holds the first write, the pipe the rest
    };
    for (const auto& c : cases) {
        Warm w("counter bytes=" + std::to_string(c.bytes), 195ms, "auto", 60s);
        w.ensure();
        // The recorder writes at real pace; the reader took its first write only.
        std::this_thread::sleep_for(std::chrono::milliseconds(c.bytes / 32 + 300));
        EXPECT_LT(w.capture.pre_roll().size(), static_cast<std::size_t>(c.bytes / 2)) << c.bytes;
        auto [tx, rx] = runtime::channel<Chunk>(512);
        auto session = w.start("a.wav", 60, std::move(tx));
        // The start wakes the reader, which feeds the rest at once.
        std::this_thread::sleep_for(300ms);
        session.stop();
        auto streamed = drain(rx);
        auto samples = read_wav(w.path("a.wav"));
        ASSERT_EQ(samples.size(), c.size) << c.bytes;
        EXPECT_EQ(samples.front(), c.first) << c.bytes;
        EXPECT_EQ(samples.back(), c.bytes / 2 - 1) << c.bytes;
        EXPECT_EQ(counter_break(samples), samples.size()) << c.bytes;
        EXPECT_EQ(samples_of(streamed), samples) << c.bytes;
    }
}

TEST(WarmCapture, StoppingTheSourceEndsTheReadersPause) {
    Warm w("counter", 195ms, "auto", 60s);
    w.ensure();
    std::this_thread::sleep_for(100ms);
    auto started = std::chrono::steady_clock::now();
    block_on(w.capture.shutdown());
    // The reader's end is waited for up to 2 s before the stop goes on without it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST(WarmCapture, ConsecutiveSessionsNeverShareAudio) {
    Warm w("counter");
    w.ensure();
    ASSERT_TRUE(w.pre_roll_full());
    auto one = w.start("1.wav");
    std::this_thread::sleep_for(300ms);
    one.stop();
    auto first = read_wav(w.path("1.wav"));
    EXPECT_TRUE(w.capture.pre_roll().empty() || w.capture.pre_roll().front() > first.back())
        << "the stop clears the pre-roll";
    ASSERT_TRUE(w.pre_roll_full());
    auto two = w.start("2.wav");
    std::this_thread::sleep_for(200ms);
    two.stop();
    auto second = read_wav(w.path("2.wav"));
    ASSERT_GT(first.size(), 3120u + 1600u);
    EXPECT_EQ(counter_break(first), first.size());
    EXPECT_EQ(counter_break(second), second.size());
    EXPECT_GT(second.front(), first.back()) << "the second begins after the first one's last sample";
    EXPECT_EQ(w.desktop.calls_of("pw-record").size(), 1u) << "both from one recorder";
}

TEST(WarmCapture, WithoutPreRollTheWavStartsWithLiveAudio) {
    Warm w("counter", 0ms);
    w.ensure();
    // The counter's level passes 0.5 only once a read held samples above
    // 3,276: by then the source has run well past the 3,000 checked below,
    // however slowly a loaded machine let it start.
    ASSERT_TRUE(test::eventually([&] { return w.capture.level() > 0.5f; }, 10s));
    EXPECT_TRUE(w.capture.pre_roll().empty());
    auto s = w.start("a.wav");
    EXPECT_TRUE(read_wav(w.path("a.wav")).empty());
    std::this_thread::sleep_for(200ms);
    s.stop();
    auto samples = read_wav(w.path("a.wav"));
    EXPECT_GT(samples.front(), 3000) << "recorded from the start, not from the source's start";
    EXPECT_EQ(counter_break(samples), samples.size());
}

TEST(WarmCapture, TheBudgetEndsASessionByItself) {
    Warm w("counter");
    w.ensure();
    ASSERT_TRUE(w.pre_roll_full());
    auto s = w.start("a.wav", 1);
    EXPECT_TRUE(test::eventually([&] { return s.finished(); }, 10s));
    EXPECT_EQ(s.stop(), 1000u);
    EXPECT_EQ(read_wav(w.path("a.wav")).size(), 16000u);
    EXPECT_TRUE(w.capture.recorder_pid()) << "the source keeps running";
}

TEST(WarmCapture, OneSessionAtATime) {
    Warm w("counter");
    auto s = w.start("a.wav");
    EXPECT_EQ(error_of([&] { w.start("b.wav"); }), "A warm recording is already active");
    EXPECT_EQ(error_of([&] { w.start("c.wav", 0); }), "Recording duration must be positive");
    EXPECT_FALSE(fs::exists(w.path("b.wav")));
    EXPECT_FALSE(s.finished());
    std::this_thread::sleep_for(100ms);
    auto ms = s.stop();
    EXPECT_EQ(s.stop(), ms) << "a second stop gives the first one's result";
    EXPECT_TRUE(s.finished());
}

TEST(WarmCapture, ALostRecorderFailsTheSessionAndIsReplacedNextTime) {
    Warm w("counter");
    auto s = w.start("a.wav");
    auto pid = *w.capture.recorder_pid();
    std::this_thread::sleep_for(150ms);
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(test::eventually([&] { return s.finished(); }));
    EXPECT_EQ(w.capture.level(), 0.0f);
    EXPECT_EQ(error_of([&] { s.stop(); }), "PipeWire recorder stopped before the recording finished");
    EXPECT_GT(read_wav(w.path("a.wav")).size(), 0u) << "what was recorded stays";
    w.ensure();
    ASSERT_TRUE(w.capture.recorder_pid());
    EXPECT_NE(*w.capture.recorder_pid(), pid);
    EXPECT_EQ(w.desktop.calls_of("pw-record").size(), 2u);
}

TEST(WarmCapture, ARecorderThatCannotStartLeavesNoSource) {
    Warm w("counter");
    w.desktop.fixture("pw-record.queue", "exit\n");
    EXPECT_EQ(error_of([&] { w.start("a.wav"); }), "PipeWire recorder exited; check the selected microphone");
    EXPECT_FALSE(w.capture.recorder_pid());
    EXPECT_FALSE(fs::exists(w.path("a.wav")));
    auto s = w.start("b.wav");  // the queue is used up: the next start runs
    EXPECT_TRUE(w.capture.recorder_pid());
}

TEST(WarmCapture, AStreamThatCannotTakeThePreRollFailsTheStartButKeepsTheFile) {
    // The recorder falls silent with a full ring, so the whole pre-roll is
    // there to write (none of it still waits in the pipe).
    Warm w("counter bytes=20000");
    w.ensure();
    ASSERT_TRUE(w.pre_roll_full(9999));
    auto [tx, rx] = runtime::channel<Chunk>(512);
    rx = {};
    std::string error;
    fs::path wav;
    try {
        w.start("a.wav", 60, std::move(tx));
    } catch (const StartError& e) {
        error = e.message();
        wav = e.wav();
    }
    EXPECT_EQ(error, "Transcription provider disconnected; recording was not delivered");
    EXPECT_EQ(wav, w.path("a.wav"));
    EXPECT_EQ(read_wav(w.path("a.wav")).size(), 3120u);
    auto s = w.start("b.wav");  // nothing stayed active
    s.stop();
}

TEST(WarmCapture, AFailingStreamFailsOnlyTheSession) {
    Warm w("counter");
    auto [tx, rx] = runtime::channel<Chunk>(2);
    auto s = w.start("a.wav", 60, std::move(tx));
    EXPECT_TRUE(test::eventually([&] { return s.finished(); }));
    EXPECT_EQ(error_of([&] { s.stop(); }), "Streaming audio could not keep up; recording was not delivered");
    EXPECT_EQ(drain(rx).size(), 2u);
    auto next = w.start("b.wav");
    EXPECT_FALSE(next.finished()) << "the source keeps running";
}

TEST(WarmCapture, ShutdownFinishesTheSessionBeforeStoppingTheRecorder) {
    Warm w("counter");
    auto [tx, rx] = runtime::channel<Chunk>(512);
    auto s = w.start("a.wav", 60, std::move(tx));
    std::this_thread::sleep_for(300ms);
    block_on(w.capture.shutdown());
    EXPECT_TRUE(s.finished());
    auto streamed = samples_of(drain(rx));
    EXPECT_FALSE(block_on(rx.recv())) << "the stream saw the end of the audio";
    auto recorded = read_wav(w.path("a.wav"));
    EXPECT_EQ(streamed, recorded);
    auto ms = s.stop();
    EXPECT_EQ(ms, recorded.size() * 1000 / 16000);
    EXPECT_FALSE(w.capture.recorder_pid());
    EXPECT_EQ(w.capture.level(), 0.0f);
    EXPECT_NE(w.desktop.state("pw-record.ends").find("\tsigint\t"), std::string::npos);
}

TEST(WarmCapture, DroppingASessionDetachesIt) {
    Warm w("counter");
    {
        auto s = w.start("a.wav");
        std::this_thread::sleep_for(100ms);
    }
    auto s = w.start("b.wav");
    EXPECT_FALSE(s.finished());
    EXPECT_GT(read_wav(w.path("a.wav")).size(), 0u);
}

TEST(WarmCapture, ARuntimeThatEndsWhileAStopWaitsForTheReaderIsNeverTouchedByIt) {
    // The recorder's output outlives it by half a second (a helper it started
    // holds it), so a stop waits for the reader while the runtime ends under
    // it; the reader ends later, when nothing of the runtime may be touched.
    test::StandIns desktop{{}};
    desktop.fixture("pw-record.mode", "counter\n");
    const auto recorder = desktop.bin_dir() / "pw-record";
    test::write_file(recorder, "#!/bin/sh\nsleep 0.5 &\nexec " +
                                   (fs::path(KIVO_STAND_IN_BUILDS) / "pw-record").string() + " \"$@\"\n");
    fs::permissions(recorder, fs::perms::owner_all);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto capture = WarmCapture::with_pre_roll("auto", 195ms);
        {
            rt::Runtime runtime(2);
            runtime.block_on(capture.ensure_source());
            rt::spawn(runtime.executor(), capture.stop_source()).detach();
            const auto ends = desktop.state_dir() / "pw-record.ends";
            ASSERT_TRUE(test::eventually([&] {
                return fs::exists(ends) && test::read_file(ends).find("sigint") != std::string::npos;
            })) << "the recorder took the stop";
            fs::remove(ends);
            std::this_thread::sleep_for(100ms);  // the stop has seen it and waits for the reader
        }
        // The helper lets go of the output: the reader ends now.
        std::this_thread::sleep_for(600ms);
    }
}

}  // namespace
}  // namespace kivo::audio
