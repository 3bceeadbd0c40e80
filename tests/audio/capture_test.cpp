#include "audio/capture.hpp"

#include <signal.h>

#include "audio/recorder.hpp"

#include <gtest/gtest.h>

#include "core/unicode.hpp"
#include "helpers.hpp"
#include "stand-ins/stand_ins.hpp"

namespace kivo::audio {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

// What stopping gave: `ms` when stop() returned, `error` when it threw an Error. Both stay empty
// when the start failed.
struct Outcome {
    std::optional<std::uint64_t> ms;
    std::string error;
};

// A cold capture with the pw-record stand-in: recorder started with `mode`,
// stopped after `run_for` (or once it ended by itself when `until_finished`).
struct ColdRun {
    test::TempDir dir;
    test::StandIns desktop{{"pw-record"}};
    // Built from `dir`, which must stay declared above it.
    fs::path wav = dir.path() / "session.wav";
    std::vector<Chunk> chunks;
    Outcome outcome;
    std::string start_error;
    std::string recorder_said;  // what the recorder said when its start failed
    bool start_error_names_wav = false;
    float level = 0;
    bool finished_before_stop = false;
    std::chrono::milliseconds stop_took{0};

    explicit ColdRun(const std::string& mode) { desktop.fixture("pw-record.mode", mode + "\n"); }

    // A failed start fills the start_ fields and returns early, so tests check start_error before
    // they trust the rest. `run_for` is not used with `until_finished`.
    void run(std::chrono::milliseconds run_for, std::uint64_t max_seconds = 60, const std::string& microphone = "auto",
             bool until_finished = false, bool close_stream = false) {
        // Nothing reads the channel until the capture has stopped, so it must hold the whole run:
        // 512 chunks of 100 ms are about 51 seconds.
        auto [tx, rx] = runtime::channel<Chunk>(512);
        // Dropping the receiver before the start makes the first chunk sent fail.
        if (close_stream) rx = {};
        std::optional<ChunkSender> sender(std::move(tx));
        std::optional<Capture> capture;
        try {
            capture.emplace(block_on(Capture::start_streaming(microphone, wav, max_seconds, std::move(sender))));
        } catch (const StartError& e) {
            start_error = e.message();
            start_error_names_wav = e.wav() == wav;
            // Must be called inside the handler, where current_exception() still has the failure.
            // No complaint and an empty one both end up as "".
            recorder_said = recorder_complaint(std::current_exception()).value_or("");
            return;
        } catch (const Error& e) {
            start_error = e.message();
            return;
        }
        if (until_finished)
            finished_before_stop = test::eventually([&] { return capture->finished(); }, 20s);
        else
            std::this_thread::sleep_for(run_for);
        // Read before stopping, since the capture is moved away below.
        level = capture->level();
        auto started = std::chrono::steady_clock::now();
        // The capture is a parameter, so the coroutine's own frame holds it while stop() runs. An
        // Error becomes part of the outcome here instead of leaving block_on().
        auto stop = [](Capture c) -> runtime::Awaitable<Outcome> {
            Outcome o;
            try {
                o.ms = co_await c.stop();
            } catch (const Error& e) {
                o.error = e.message();
            }
            co_return o;
        };
        outcome = block_on(stop(std::move(*capture)));
        stop_took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        if (!close_stream) chunks = drain(rx);
    }
};

TEST(ColdCapture, RecordsTheRecorderOutputIntoTheWavAndTheStreamAlike) {
    ColdRun r("counter odd-writes");
    r.run(400ms);
    ASSERT_EQ(r.start_error, "");
    ASSERT_TRUE(r.outcome.ms) << r.outcome.error;
    auto samples = read_wav(r.wav);
    // More than 1600 samples (100 ms) is more than one full chunk, so the loop over chunk sizes
    // has something to check.
    ASSERT_GT(samples.size(), 1600u);
    EXPECT_EQ(samples[0], 0);
    EXPECT_EQ(counter_break(samples), samples.size()) << "odd-sized writes still give whole samples in order";
    // The division rounds down: 6410 samples are 400 ms.
    EXPECT_EQ(*r.outcome.ms, samples.size() * 1000 / 16000);
    EXPECT_EQ(samples_of(r.chunks), samples);
    // The last chunk may be shorter and is left out. Writing i + 1 keeps the bound from wrapping
    // round when there are no chunks.
    for (std::size_t i = 0; i + 1 < r.chunks.size(); ++i) EXPECT_EQ(r.chunks[i].size(), 3200u);
    EXPECT_GT(r.level, 0.0f);
    // Compares the whole call list: the recorder was started once, and "auto" added no target
    // argument.
    EXPECT_EQ(r.desktop.calls_of("pw-record"),
              (std::vector<std::vector<std::string>>{
                  {"--raw", "--rate", "16000", "--channels", "1", "--format", "s16", "--latency", "40ms", "-"}}));
    EXPECT_NE(r.desktop.state("pw-record.ends").find("\tsigint\t"), std::string::npos);
}

TEST(ColdCapture, ARecorderThatExitsAtOnceFailsTheStartAndLeavesAnEmptyWav) {
    struct Case {
        std::string mode;
        std::string err;     // pw-record.err
        std::string said;    // what the failure carries from the recorder's standard error
    };
    // The second case shows that the final newline is dropped while the blank line inside stays.
    const Case cases[] = {
        {"exit", "", "pw-record: stand-in: no audio source"},
        {"exit", "line one\n\nlast line\n", "line one\n\nlast line"},
        {"exit", "", ""},  // said nothing: pw-record.err empty
        {"strict-target", "", "pw-record: target 'kivo_missing_mic' not found"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        ColdRun r(c.mode);
        if (!c.err.empty() || i == 2) r.desktop.fixture("pw-record.err", c.err);
        r.run(0ms, 60, "kivo_missing_mic");
        EXPECT_EQ(r.start_error, "PipeWire recorder exited; check the selected microphone") << i;
        EXPECT_EQ(r.recorder_said, c.said) << i;
        EXPECT_TRUE(r.start_error_names_wav) << "the caller learns which file to remove";
        EXPECT_TRUE(read_wav(r.wav).empty());
    }
}

TEST(ColdCapture, ARecorderWithoutRawSaysSoInTheFailedStart) {
    // Debian 12's pw-record refuses --raw and prints its whole usage after
    // the complaint: the complaint comes first and is kept.
    ColdRun r("counter");
    r.desktop.fixture("pw-record.version", "0.3.65\n");
    r.run(0ms);
    EXPECT_EQ(r.start_error, "PipeWire recorder exited; check the selected microphone");
    EXPECT_TRUE(r.recorder_said.starts_with("pw-record: unrecognized option '--raw'\npw-record [options]"))
        << r.recorder_said;
}

TEST(RecorderErrors, KeepsTheBeginningAndTheEndOfALongComplaint) {
    RecorderErrors said;
    EXPECT_EQ(said.text(), "");
    said.append("first line\n");
    // Far more than is kept: the middle must give way to the " … " looked for below, while both
    // ends survive.
    said.append(std::string(10000, 'x'));
    said.append("\nlast line\n");
    auto text = said.text();
    EXPECT_TRUE(text.starts_with("first line\nxxx")) << text.substr(0, 40);
    EXPECT_TRUE(text.ends_with("xxx\nlast line")) << text.substr(text.size() - 40);
    EXPECT_NE(text.find(" … "), std::string::npos);
    EXPECT_LT(text.size(), 4200u);
    // A character cut at a bound does not make the text invalid.
    RecorderErrors cut;
    // The two bytes of the last character sit at offsets 2047 and 2048, so a bound at 2048 bytes
    // would fall between them.
    cut.append(std::string(2047, 'a') + "\xC3\xA4");
    EXPECT_TRUE(unicode::is_valid_utf8(cut.text()));
}

TEST(ColdCapture, AKnownTargetIsRecorded) {
    ColdRun r("strict-target counter");
    r.desktop.fixture("pw-record.targets", "kivo_mic\n");
    r.run(200ms, 60, "kivo_mic");
    ASSERT_EQ(r.start_error, "");
    EXPECT_TRUE(r.outcome.ms) << r.outcome.error;
}

TEST(ColdCapture, AMissingRecorderOrFileIsAStartError) {
    test::TempDir dir;
    test::StandIns nothing({}, "");
    auto missing = [&](fs::path path) {
        std::string error;
        try {
            block_on(Capture::start_streaming("auto", path, 60, std::nullopt));
        } catch (const Error& e) {
            // The expected text below includes " / ", so the error must carry a cause as well as
            // its message.
            error = e.message() + (e.causes().empty() ? "" : " / " + e.causes()[0]);
        }
        return error;
    };
    EXPECT_TRUE(missing(dir.path() / "a.wav").starts_with("Could not start PipeWire recorder / ")) << missing(dir.path() / "a.wav");
    // The recorder is missing here too, yet the error about the file is the one that must be
    // reported.
    EXPECT_TRUE(missing(dir.path() / "none" / "a.wav").starts_with("Could not create recording file"));
}

TEST(ColdCapture, TheBudgetCapsWhatIsWrittenAndStreamed) {
    ColdRun r("counter");
    // Records 300 ms past a budget of one second, which is 16000 samples.
    r.run(1300ms, 1);
    ASSERT_TRUE(r.outcome.ms) << r.outcome.error;
    EXPECT_EQ(*r.outcome.ms, 1000u);
    EXPECT_EQ(read_wav(r.wav).size(), 16000u);
    EXPECT_EQ(samples_of(r.chunks).size(), 16000u);
    EXPECT_GT(r.level, 0.0f) << "the level keeps moving past the budget";
}

TEST(ColdCapture, DurationCountsWholeSamplesAroundTheTooShortLine) {
    // 4,768 bytes are 149 ms, 4,800 bytes 150 ms: the line between discarded and sent.
    for (auto [bytes, ms] : {std::pair{4768, 149u}, std::pair{4800, 150u}, std::pair{4801, 150u}}) {
        // 4801 bytes are 2400 samples and an odd byte, which counts neither in the file nor in the
        // duration: 2400 * 1000 / 16000 = 150.
        ColdRun r("counter bytes=" + std::to_string(bytes));
        r.run(400ms);
        ASSERT_TRUE(r.outcome.ms) << r.outcome.error;
        EXPECT_EQ(*r.outcome.ms, ms) << bytes;
        EXPECT_EQ(read_wav(r.wav).size(), static_cast<std::size_t>(bytes / 2));
    }
}

TEST(ColdCapture, ARecorderIgnoringSigintIsKilledAfterTwoSeconds) {
    ColdRun r("counter ignore-sigint");
    r.run(200ms);
    ASSERT_TRUE(r.outcome.ms) << r.outcome.error;
    // stop_took leaves out the 200 ms of recording, so the two seconds are spent in stop() itself.
    EXPECT_GE(r.stop_took, 2000ms);
    EXPECT_EQ(counter_break(read_wav(r.wav)), read_wav(r.wav).size());
}

TEST(ColdCapture, ARecorderThatEndsByItselfFinishesTheCapture) {
    ColdRun r("counter stop-after=300");
    r.run(0ms, 60, "auto", true);
    EXPECT_TRUE(r.finished_before_stop);
    ASSERT_TRUE(r.outcome.ms) << r.outcome.error;
    // 300 ms is the length of the audio, counted from its samples, so the time spent polling does
    // not add to it.
    EXPECT_NEAR(static_cast<double>(*r.outcome.ms), 300.0, 1.0);
}

TEST(ColdCapture, AClosedStreamEndsTheCaptureWithTheProvidersSentence) {
    ColdRun r("counter");
    r.run(0ms, 60, "auto", true, true);
    EXPECT_TRUE(r.finished_before_stop);
    EXPECT_EQ(r.outcome.error, "Transcription provider disconnected; recording was not delivered");
    // 1600 samples are one chunk of 100 ms: it is in the file although sending it failed.
    EXPECT_EQ(read_wav(r.wav).size(), 1600u) << "the samples up to the failed chunk stay in the file";
}

TEST(ColdCapture, DroppingACaptureKillsItsRecorder) {
    test::TempDir dir;
    test::StandIns desktop({"pw-record"});
    // A recorder that ignores SIGINT can only be ended by force, so its end shows that the drop
    // did so.
    desktop.fixture("pw-record.mode", "counter ignore-sigint\n");
    int pid = -1;
    {
        // Leaves the block without stop(), so the destructor alone has to end the recorder.
        auto capture = block_on(Capture::start_streaming("auto", dir.path() / "s.wav", 60, std::nullopt));
        pid = capture.recorder_pid();
        // Signal 0 sends nothing and only asks whether the process exists. An unreaped process
        // still does, so the wait below needs it reaped as well.
        ASSERT_EQ(::kill(pid, 0), 0);
    }
    // Killed by SIGKILL (and reaped): the stand-in never logs an end of its own.
    EXPECT_TRUE(test::eventually([&] { return ::kill(pid, 0) != 0; }));
    EXPECT_EQ(desktop.state("pw-record.ends"), "");
}

}  // namespace
}  // namespace kivo::audio
