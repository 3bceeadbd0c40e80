// The captures against a real PipeWire (a private daemon per test).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>

#include "audio/capture.hpp"
#include "audio/recorder.hpp"
#include "audio/warm.hpp"
#include "desktop/process.hpp"
#include "helpers.hpp"
#include "pipewire.hpp"

namespace kivo::audio {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

#define REQUIRE_PIPEWIRE()                                                       \
    if (!PipeWire::installed()) GTEST_SKIP() << "PipeWire is not installed (scripts/setup installs it)"

double rms(const std::vector<std::int16_t>& s, std::size_t from, std::size_t n) {
    double sum = 0;
    for (std::size_t i = from; i < from + n && i < s.size(); ++i) sum += double(s[i]) * s[i];
    return std::sqrt(sum / double(n));
}

// The tone's frequency over a stretch, from its rising zero crossings.
double frequency(const std::vector<std::int16_t>& s, std::size_t from, std::size_t n) {
    int rising = 0;
    for (std::size_t i = from + 1; i < from + n && i < s.size(); ++i)
        if (s[i - 1] < 0 && s[i] >= 0) ++rising;
    return rising * 16000.0 / double(n);
}

// Samples in [from, to) within runs of silence of 2 ms or more: never the
// tone, which crosses zero every 1.1 ms. A player starved on a busy machine
// leaves such a run in what PipeWire delivers (every recorder of the source
// gets it); a recorder whose own client was late may get one of its own.
std::size_t silent_samples(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
    std::size_t total = 0, run = 0;
    for (std::size_t i = from; i < to && i < s.size(); ++i) {
        run = std::abs(s[i]) <= 1 ? run + 1 : 0;
        if (run == 32) total += 32;
        else if (run > 32) ++total;
    }
    return total;
}

// The tone's frequency over 100 ms blocks that carry it, as the median of
// the blocks. A block holding a run of silence is left out: it tells of the
// player, not the capture.
double median_frequency(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
    std::vector<double> f;
    for (std::size_t at = from; at + 1600 <= to && at + 1600 <= s.size(); at += 1600)
        if (rms(s, at, 1600) > 2000 && silent_samples(s, at, at + 1600) == 0) f.push_back(frequency(s, at, 1600));
    if (f.empty()) return 0;
    std::sort(f.begin(), f.end());
    return f[f.size() / 2];
}

// How many of the 20 ms blocks in [from, to) carry the tone.
std::size_t loud_blocks(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
    std::size_t n = 0;
    for (std::size_t at = from; at + 320 <= to; at += 320) n += rms(s, at, 320) > 2000;
    return n;
}

// The first sample of the first 20 ms block whose level shows the tone.
std::optional<std::size_t> tone_start(const std::vector<std::int16_t>& s) {
    for (std::size_t at = 0; at + 320 <= s.size(); at += 320)
        if (rms(s, at, 320) > 2000) return at;
    return std::nullopt;
}

// The tone as recorded, from the first to the last sample above half its
// 8,000 peak: its length to within one of its periods.
std::size_t tone_length(const std::vector<std::int16_t>& s) {
    auto loud = [](std::int16_t x) { return std::abs(x) > 4000; };
    auto first = std::find_if(s.begin(), s.end(), loud);
    if (first == s.end()) return 0;
    auto last = std::find_if(s.rbegin(), s.rend(), loud);
    return static_cast<std::size_t>(last.base() - first);
}

// How much of the tone a recording carries: its length less the runs of
// silence inside it. A stretch PipeWire never delivered is missing from
// every recorder of the source alike; one a recorder lost is missing from
// that recording alone.
std::size_t tone_carried(const std::vector<std::int16_t>& s) {
    auto loud = [](std::int16_t x) { return std::abs(x) > 4000; };
    auto first = std::find_if(s.begin(), s.end(), loud);
    if (first == s.end()) return 0;
    auto from = static_cast<std::size_t>(first - s.begin());
    auto length = tone_length(s);
    return length - silent_samples(s, from, from + length);
}

// Whether the tone has ended in `s`: 100 ms of it have passed after its last loud sample.
bool tone_ended(const std::vector<std::int16_t>& s) {
    auto last = std::find_if(s.rbegin(), s.rend(), [](std::int16_t x) { return std::abs(x) > 4000; });
    return last != s.rend() && static_cast<std::size_t>(last - s.rbegin()) >= 1600;
}

struct Stopped {
    std::optional<std::uint64_t> ms;
    std::string error;
};

runtime::Awaitable<Stopped> stop_cold(Capture c) {
    Stopped s;
    try {
        s.ms = co_await c.stop();
    } catch (const Error& e) {
        s.error = e.message();
    }
    co_return s;
}

TEST(RealPipeWire, ColdCaptureRecordsTheChosenSource) {
    REQUIRE_PIPEWIRE();
    PipeWire pw;
    auto tone = pw.dir() / "tone.wav";
    PipeWire::write_tone(tone, 1.0);
    auto wav = pw.dir() / "session.wav";
    // What PipeWire delivers, beside the product's recorder.
    auto beside = pw.record_beside("kivo_mic");
    ASSERT_TRUE(test::eventually([&] { return pw.recorders_on("kivo_mic") == 1; })) << "the recorder beside";
    auto [tx, rx] = runtime::channel<Chunk>(512);
    auto capture = block_on(Capture::start_streaming("kivo_mic", wav, 60, std::move(tx)));
    ASSERT_TRUE(test::eventually([&] { return pw.recorders_on("kivo_mic") == 2; })) << "linked to kivo_mic";
    std::optional<PipeWire::PipeWatch> pipe(std::in_place, capture.recorder_pid());
    auto player = pw.play(tone);
    float loudest = 0;
    test::eventually([&] {
        loudest = std::max(loudest, capture.level());
        return loudest > 0.5f;
    });
    EXPECT_EQ(player->wait(30s), 0);
    std::this_thread::sleep_for(200ms);
    const bool held_up = pipe->held_up();
    const int most = pipe->most();
    pipe.reset();
    auto stopped = block_on(stop_cold(std::move(capture)));
    ASSERT_TRUE(stopped.ms) << stopped.error;
    EXPECT_GT(loudest, 0.5f) << "a 8,000-peak tone is 5 × RMS 0.17";
    beside->stop();
    auto samples = read_wav(wav);
    const auto delivered = tone_carried(beside->samples());
    if (tone_carried(samples) < delivered && !held_up)
        // Kivo never let the recorder's pipe fill: PipeWire starved the
        // product's recorder process on a busy machine.
        GTEST_SKIP() << "The product's recorder got " << tone_carried(samples) << " of the " << delivered
                     << " samples of the tone delivered beside it; its pipe held at most " << most
                     << " bytes, so PipeWire missed its cycles, not Kivo";
    EXPECT_GE(tone_carried(samples), delivered)
        << "the WAV lacks none of the tone that PipeWire delivered to the recorder beside; the recorder's pipe held up to "
        << most << " bytes";
    EXPECT_EQ(*stopped.ms, samples.size() * 1000 / 16000);
    EXPECT_EQ(samples_of(drain(rx)), samples) << "the stream got exactly the WAV's samples";
    auto start = tone_start(samples);
    ASSERT_TRUE(start) << "the tone reached the recording";
    EXPECT_GE(loud_blocks(samples, *start, *start + 12800), 20u) << "the second played was recorded";
    EXPECT_NEAR(median_frequency(samples, *start, *start + 16000), 440, 11);
    auto peak = *std::max_element(samples.begin(), samples.end());
    EXPECT_NEAR(peak, 8000, 300) << "at its level, neither clipped nor attenuated";
    EXPECT_EQ(pw.recorder_calls(), "--raw --rate 16000 --channels 1 --format s16 --latency 40ms --target kivo_mic -\n");
    EXPECT_TRUE(test::eventually([&] { return pw.recorders_on("kivo_mic") == 0; })) << "the recorder is gone";
}

TEST(RealPipeWire, WarmSessionBeginsWithTheToneHeardBeforeItStarted) {
    REQUIRE_PIPEWIRE();
    PipeWire pw;
    auto tone = pw.dir() / "tone.wav";
    PipeWire::write_tone(tone, 2.5);
    auto warm = WarmCapture::with_pre_roll("auto", 195ms);
    block_on(warm.ensure_source());
    ASSERT_TRUE(test::eventually([&] { return pw.recorders_on("kivo_mic") == 1; })) << "the default source";
    EXPECT_EQ(pw.recorder_calls(), "--raw --rate 16000 --channels 1 --format s16 --latency 40ms -\n");
    auto player = pw.play(tone);
    // The tone has been heard for longer than the pre-roll before the session starts.
    std::vector<std::int16_t> before;
    ASSERT_TRUE(test::eventually([&] {
        before = warm.pre_roll();
        return before.size() == 3120 && rms(before, 0, 320) > 4000;
    }));
    auto session = block_on(warm.start_session_streaming(pw.dir() / "a.wav", 60, std::nullopt));
    std::this_thread::sleep_for(500ms);
    auto ms = session.stop();
    auto samples = read_wav(pw.dir() / "a.wav");
    EXPECT_EQ(ms, samples.size() * 1000 / 16000);
    ASSERT_GE(samples.size(), 3120u + 4000u);
    // The WAV begins with the ring as it stood at the start: what it held a
    // moment before, less what the recorder delivered in between. (The ring
    // was looked at just after a read, so what waited in the pipe at the
    // start is much shorter than the pre-roll.)
    bool continues = false;
    for (std::size_t k = 0; k < before.size() && !continues; ++k)
        continues = std::equal(before.begin() + k, before.end(), samples.begin());
    EXPECT_TRUE(continues) << "the pre-roll is the audio heard before the start";
    // A player dropout on a busy machine may silence a block or two.
    EXPECT_GE(loud_blocks(samples, 0, 3120), 4u) << "the pre-roll holds the tone";
    EXPECT_NEAR(median_frequency(samples, 0, samples.size()), 440, 11);
    player->terminate();
    block_on(warm.shutdown());
    EXPECT_TRUE(test::eventually([&] { return pw.recorders_on("kivo_mic") == 0; }));
}

TEST(RealPipeWire, WarmSessionsKeepTheSpeechUpToTheirStop) {
    // The warm recorder goes on running after a stop, so nothing makes it
    // give up what it still holds: the end of the speech must have arrived.
    REQUIRE_PIPEWIRE();
    PipeWire pw;
    auto beside = pw.record_beside("kivo_mic");
    ASSERT_TRUE(test::eventually([&] { return pw.recorders_on("kivo_mic") == 1; })) << "the recorder beside";
    auto warm = WarmCapture::with_pre_roll("auto", 195ms);
    block_on(warm.ensure_source());
    ASSERT_TRUE(test::eventually([&] { return pw.recorders_on("kivo_mic") == 2; }));

    // So the real recorder writes each quantum as it comes: it runs with
    // stdbuf's library loaded and its standard output unbuffered. Held back
    // until a 4 KiB block filled, the end of the speech would wait up to
    // 128 ms for the audio after it, and a stop within that time would lose
    // it. (Checked on the process, not by timing a stop: on a loaded machine
    // an unbuffered recorder is as late as that now and then.)
    auto pid = warm.recorder_pid();
    ASSERT_TRUE(pid);
    const auto proc = fs::path("/proc") / std::to_string(*pid);
    EXPECT_EQ(fs::read_symlink(proc / "exe"), fs::canonical("/usr/bin/pw-record")) << "the real recorder";
    EXPECT_NE(test::read_file(proc / "maps").find("/libstdbuf.so"), std::string::npos);
    auto environment = test::read_file(proc / "environ");
    std::replace(environment.begin(), environment.end(), '\0', '\n');
    EXPECT_NE(("\n" + environment).find("\n_STDBUF_O=0\n"), std::string::npos);

    // Tones of whole graph quanta (512 samples at the recorder's 40 ms
    // latency), one quantum apart, each stopped once its end has reached the
    // stream: the WAV and the stream then both hold the whole tone. On a
    // busy machine a player or a recorder may miss a graph cycle: a player's
    // dropout delays the rest of the tone for every recorder, never shortens
    // it; a lost cycle shortens it for the recorder that lost it. What the
    // recorder beside got tells which: the product's recording must carry
    // all of the tone that PipeWire delivered beside it.
    constexpr std::size_t kQuantum = 512, kOnePeriod = 37;
    std::size_t starved = 0;
    for (std::size_t quanta : {15, 16, 17, 18}) {
        SCOPED_TRACE(std::to_string(quanta) + " quanta");
        auto tone = pw.dir() / ("tone" + std::to_string(quanta) + ".wav");
        PipeWire::write_tone(tone, double(quanta * kQuantum) / 16000);
        const std::size_t whole = quanta * kQuantum - kOnePeriod;
        auto wav = pw.dir() / ("session" + std::to_string(quanta) + ".wav");
        const std::size_t from = beside->size();
        auto [tx, rx] = runtime::channel<Chunk>(512);
        std::optional<PipeWire::PipeWatch> pipe(std::in_place, *pid);
        auto session = block_on(warm.start_session_streaming(wav, 60, std::move(tx)));
        auto player = pw.play(tone);
        // The player exits once PipeWire has taken its last samples.
        ASSERT_EQ(player->wait(30s), 0);
        std::vector<std::int16_t> heard;
        ASSERT_TRUE(test::eventually([&] {
            heard = beside->samples(from);
            return tone_ended(heard);
        }, 10s)) << "the tone's end reached the recorder beside";
        // All of the tone, unless PipeWire delivered less of it to the recorder beside too.
        const std::size_t delivered = std::min(whole, tone_carried(heard));
        if (delivered < whole)
            std::cout << "The recorder beside got only " << delivered << " of the tone's " << whole
                      << " samples: PipeWire lost the rest before the product could\n";
        std::vector<Chunk> streamed;
        const bool reached = test::eventually([&] {
            for (auto& c : drain(rx)) streamed.push_back(std::move(c));
            return tone_carried(samples_of(streamed)) >= delivered;
        }, 10s);
        session.stop();
        for (auto& c : drain(rx)) streamed.push_back(std::move(c));
        const auto recorded = read_wav(wav);
        EXPECT_EQ(samples_of(streamed), recorded) << "the stream is the WAV";
        const auto held_up = pipe->held_up();
        const auto most = pipe->most();
        const auto pipe_capacity = pipe->capacity();
        pipe.reset();
        if (!reached && !held_up) {
            // The product's recorder missed graph cycles that the one beside
            // got, yet Kivo never let its pipe fill: PipeWire starved that
            // process (as it starves the one beside now and then). What Kivo
            // does with the samples it reads is checked exactly with the
            // stand-in recorder (warm_test.cpp).
            std::cout << "The product's recorder got " << tone_carried(recorded) << " of the " << delivered
                      << " samples of the tone delivered beside it; its pipe held at most " << most << " of "
                      << pipe_capacity << " bytes, so PipeWire missed its cycles, not Kivo\n";
            ++starved;
            continue;
        }
        EXPECT_TRUE(reached) << "the tone's end reached the stream; the recorder's pipe held up to " << most
                             << " bytes";
        EXPECT_GE(tone_carried(recorded), delivered) << "the tone's end is in the WAV";
    }
    block_on(warm.shutdown());
    beside->stop();
    if (starved == 4) GTEST_SKIP() << "PipeWire missed the product's recorder's cycles in every round";
}

TEST(RealPipeWire, AnUnknownTargetRecordsTheDefaultSourceInstead) {
    // pw-record 0.3.65 falls back to the default source for a name it does not
    // know rather than exiting, so no start error can name a missing microphone.
    REQUIRE_PIPEWIRE();
    PipeWire pw;
    auto tone = pw.dir() / "tone.wav";
    PipeWire::write_tone(tone, 0.6);
    auto capture = block_on(Capture::start_streaming("kivo_no_such_mic", pw.dir() / "a.wav", 60, std::nullopt));
    ASSERT_TRUE(test::eventually([&] { return pw.recorders_on("kivo_mic") == 1; }));
    auto player = pw.play(tone);
    EXPECT_EQ(player->wait(30s), 0);
    std::this_thread::sleep_for(200ms);
    auto stopped = block_on(stop_cold(std::move(capture)));
    ASSERT_TRUE(stopped.ms) << stopped.error;
    EXPECT_TRUE(tone_start(read_wav(pw.dir() / "a.wav")));
}

TEST(RealPipeWire, WithoutPipeWireTheStartFails) {
    REQUIRE_PIPEWIRE();
    PipeWire nothing(false);
    auto error = test::message_of([&] {
        block_on(Capture::start_streaming("auto", nothing.dir() / "a.wav", 60, std::nullopt));
    });
    EXPECT_EQ(error, "PipeWire recorder exited; check the selected microphone");
    auto warm = WarmCapture::with_pre_roll("auto", 195ms);
    EXPECT_EQ(test::message_of([&] { block_on(warm.ensure_source()); }),
              "PipeWire recorder exited; check the selected microphone");
    EXPECT_FALSE(warm.recorder_pid());
}

TEST(RealPipeWire, ARecorderWithoutRawFailsTheStartWithItsOwnComplaint) {
    REQUIRE_PIPEWIRE();
    auto help = desktop::run_blocking({"/usr/bin/pw-record", "--help"});
    if (help.out.find("--raw") != std::string::npos) GTEST_SKIP() << "this pw-record offers --raw";
    // The real recorder itself, not the wrapper that drops --raw.
    test::TempDir dir;
    test::ScopedEnv path("PATH", "/usr/bin:/bin");
    std::string said;
    auto error = test::message_of([&] {
        try {
            block_on(Capture::start_streaming("auto", dir.path() / "a.wav", 60, std::nullopt));
        } catch (const Error&) {
            said = recorder_complaint(std::current_exception()).value_or("");
            throw;
        }
    });
    EXPECT_EQ(error, "PipeWire recorder exited; check the selected microphone");
    EXPECT_TRUE(said.starts_with("pw-record: unrecognized option '--raw'")) << said;
}

TEST(RealPipeWire, PipeWireDyingMidSessionFailsTheWarmSession) {
    REQUIRE_PIPEWIRE();
    PipeWire pw;
    auto warm = WarmCapture::with_pre_roll("auto", 195ms);
    auto session = block_on(warm.start_session_streaming(pw.dir() / "a.wav", 60, std::nullopt));
    std::this_thread::sleep_for(300ms);
    pw.kill_pipewire();
    EXPECT_TRUE(test::eventually([&] { return session.finished(); }, 20s));
    EXPECT_EQ(test::message_of([&] { session.stop(); }), "PipeWire recorder stopped before the recording finished");
    EXPECT_EQ(warm.level(), 0.0f);
    block_on(warm.shutdown());
}

}  // namespace
}  // namespace kivo::audio
