#include <fcntl.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "audio/pcm.hpp"
#include "audio/recorder.hpp"
#include "audio/wav.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "helpers.hpp"

namespace kivo::audio {
namespace {

using namespace test_support;

TEST(RecorderCommand, DefaultSourceUnlessANameIsGivenExactly) {
    const std::vector<std::string> base{"pw-record", "--raw",    "--rate", "16000",     "--channels",
                                        "1",         "--format", "s16",    "--latency", "40ms"};
    auto with = [&](std::vector<std::string> tail) {
        auto v = base;
        v.insert(v.end(), tail.begin(), tail.end());
        return v;
    };
    EXPECT_EQ(recorder_command("auto"), with({"-"}));
    EXPECT_EQ(recorder_command(""), with({"-"}));
    EXPECT_EQ(recorder_command("Auto"), with({"--target", "Auto", "-"}));
    EXPECT_EQ(recorder_command("alsa_input.usb-mic"), with({"--target", "alsa_input.usb-mic", "-"}));
    EXPECT_EQ(recorder_command("--help"), with({"--target", "--help", "-"}));
}

TEST(RecorderLaunch, ThroughStdbufOnlyWhenItAndTheRecorderAreBothOnPath) {
    test::TempDir dir;
    auto bin = [&](const std::string& name, const std::vector<std::string>& programs) {
        fs::create_directories(dir.path() / name);
        for (const auto& p : programs) {
            test::write_file(dir.path() / name / p, "#!/bin/sh\n");
            fs::permissions(dir.path() / name / p, fs::perms::owner_all);
        }
        return (dir.path() / name).string();
    };
    const auto both = bin("both", {"stdbuf", "pw-record"});
    const auto recorder = bin("recorder", {"pw-record"});
    const auto coreutils = bin("coreutils", {"stdbuf"});
    const auto command = recorder_command("kivo_mic");
    auto unbuffered = command;
    unbuffered.insert(unbuffered.begin(), {"stdbuf", "-o0"});
    struct Case {
        std::optional<std::string> path;
        bool through_stdbuf;
    };
    for (const auto& c : {Case{both, true}, Case{coreutils + ":" + recorder, true},
                          Case{recorder, false},  // no stdbuf: started directly, as before
                          Case{coreutils, false},  // no recorder: the start fails with the system's reason
                          Case{std::string(), false}, Case{std::nullopt, false}})
        EXPECT_EQ(recorder_launch(command, c.path), c.through_stdbuf ? unbuffered : command)
            << c.path.value_or("(PATH unset)");
}

TEST(SampleDecoder, CarriesAnOddByteIntoTheNextRead) {
    SampleDecoder d;
    std::vector<std::int16_t> out;
    std::string first(4095, '\0');
    for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>(i % 2 ? 0x12 : 0x34);
    d.decode(first, out);
    EXPECT_EQ(out.size(), 2047u);
    EXPECT_EQ(out[0], 0x1234);
    d.decode(std::string("\x12\x78\x56\x9a"), out);
    EXPECT_EQ(out, (std::vector<std::int16_t>{0x1234, 0x5678}));  // the carried 0x34 completed first
    d.decode(std::string("\x7b"), out);
    EXPECT_EQ(out, (std::vector<std::int16_t>{0x7b9a}));

    SampleDecoder lone;
    lone.decode(std::string("\x01", 1), out);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(input_level(out), 0.0f);
}

TEST(InputLevel, FiveTimesTheRmsCappedAtOne) {
    struct Case {
        std::vector<std::int16_t> samples;
        float level;
    };
    std::vector<std::int16_t> square(1000);
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = i % 2 ? 32767 : -32767;
    const Case cases[] = {
        {std::vector<std::int16_t>(1000, 0), 0.0f},
        {square, 1.0f},
        {std::vector<std::int16_t>(1000, 3277), 0.50003f},
        {std::vector<std::int16_t>(1000, 16384), 1.0f},
        {{}, 0.0f},
    };
    for (const auto& c : cases) EXPECT_NEAR(input_level(c.samples), c.level, 1e-4) << c.samples.size();
}

TEST(Duration, WholeMillisecondsRoundedDown) {
    EXPECT_EQ(duration_ms(24000), 1500u);
    EXPECT_EQ(duration_ms(15), 0u);
    EXPECT_EQ(duration_ms(16), 1u);
    EXPECT_EQ(duration_ms(2383), 148u);
    EXPECT_EQ(duration_ms(2400), 150u);
    EXPECT_GT(duration_ms(~std::uint64_t{0}), 0u);  // saturates instead of wrapping
}

TEST(PcmSink, CutsHundredMillisecondChunksAndFlushesTheRest) {
    for (std::size_t n : {1601u, 1600u}) {
        auto [tx, rx] = runtime::channel<Chunk>(512);
        {
            PcmSink sink(std::move(tx));
            for (std::size_t i = 0; i < n; ++i) sink.push(static_cast<std::int16_t>(i));
            auto during = drain(rx);
            ASSERT_EQ(during.size(), 1u) << n;
            EXPECT_EQ(during[0].size(), 3200u);
            EXPECT_EQ(during[0][2], 1u);  // little-endian, low byte first
            sink.flush();
            auto after = drain(rx);
            EXPECT_EQ(after.size(), n == 1601 ? 1u : 0u);
            if (!after.empty()) { EXPECT_EQ(after[0].size(), 2u); }
        }
        auto end = block_on(rx.recv());
        EXPECT_FALSE(end.has_value()) << "dropping the sink ends the audio";
    }
}

TEST(PcmSink, AFullOrClosedChannelFailsWithoutWaiting) {
    auto [tx, rx] = runtime::channel<Chunk>(1);
    PcmSink sink(tx);
    for (int i = 0; i < 1600; ++i) sink.push(1);
    std::string full = test::message_of([&] {
        for (int i = 0; i < 1600; ++i) sink.push(1);
    });
    EXPECT_EQ(full, "Streaming audio could not keep up; recording was not delivered");
    rx = {};
    PcmSink gone(tx);
    gone.push(1);
    EXPECT_EQ(test::message_of([&] { gone.flush(); }),
              "Transcription provider disconnected; recording was not delivered");
}

TEST(SampleRing, KeepsTheNewestSamplesOldestFirst) {
    SampleRing ring(3);
    for (std::int16_t s : {1, 2}) ring.push(s);
    EXPECT_EQ(ring.snapshot(), (std::vector<std::int16_t>{1, 2}));
    for (std::int16_t s : {3, 4, 5}) ring.push(s);
    EXPECT_EQ(ring.snapshot(), (std::vector<std::int16_t>{3, 4, 5}));
    ring.clear();
    EXPECT_TRUE(ring.snapshot().empty());
    SampleRing none(0);
    none.push(1);
    EXPECT_TRUE(none.snapshot().empty());
}

TEST(WavWriter, HeaderFirstThenSamplesWithSizesRewrittenOnFlush) {
    test::TempDir dir;
    auto path = dir.path() / "s.wav";
    test::write_file(path, std::string(100, 'x'));  // truncated, not appended to
    auto wav = WavWriter::create(path);
    EXPECT_EQ(fs::file_size(path), 44u);
    EXPECT_TRUE(read_wav(path).empty());
    for (std::int16_t s : {1, -2, 3}) wav.write(s);
    wav.flush();
    EXPECT_EQ(read_wav(path), (std::vector<std::int16_t>{1, -2, 3}));
    for (int i = 0; i < 5000; ++i) wav.write(static_cast<std::int16_t>(i));
    wav.finish();
    EXPECT_EQ(read_wav(path).size(), 5003u);
}

TEST(WavWriter, RefusesALinkAndAMissingDirectory) {
    test::TempDir dir;
    fs::create_symlink(dir.path() / "elsewhere.wav", dir.path() / "link.wav");
    EXPECT_EQ(test::message_of([&] { WavWriter::create(dir.path() / "link.wav"); }), "Could not create recording file");
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere.wav"));
    EXPECT_EQ(test::message_of([&] { WavWriter::create(dir.path() / "no" / "s.wav"); }),
              "Could not create recording file");
}

// Opens `path` read-only for the readers, which leave the descriptor to the caller.
UniqueFd open_for_reading(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd) << path;
    return fd;
}

TEST(WavReader, ReadsBackWhatTheWriterWroteAcrossShortReads) {
    test::TempDir dir;
    auto path = dir.path() / "s.wav";
    auto wav = WavWriter::create(path);
    std::vector<std::int16_t> written;
    for (int i = 0; i < 5003; ++i) written.push_back(static_cast<std::int16_t>(i * 7 - 9000));
    for (auto s : written) wav.write(s);
    wav.finish();

    auto header = read_wav_header(open_for_reading(path).get());
    ASSERT_TRUE(header);
    EXPECT_TRUE(header->riff_wave);
    EXPECT_TRUE(header->pcm_s16);
    EXPECT_EQ(header->channels, 1);
    EXPECT_EQ(header->sample_rate, 16000);
    EXPECT_EQ(header->frames, 5003u);
    EXPECT_EQ(header->duration_ms(), 312u);  // 312.69 ms, rounded down

    auto fd = open_for_reading(path);
    auto reader = WavReader::open(fd.get());
    std::vector<std::int16_t> read;
    std::array<std::int16_t, 1000> buffer{};
    while (auto n = reader.read(buffer)) read.insert(read.end(), buffer.begin(), buffer.begin() + long(n));
    EXPECT_EQ(read, written);
    EXPECT_EQ(reader.read(buffer), 0u);
}

TEST(WavReader, AFileThatIsNotAudioHasNoHeaderAndCannotBeRead) {
    test::TempDir dir;
    for (const char* bytes : {"", "RIFF", "not a wave file at all, only text"}) {
        auto path = dir.path() / "x.wav";
        test::write_file(path, bytes);
        EXPECT_FALSE(read_wav_header(open_for_reading(path).get())) << bytes;
        auto fd = open_for_reading(path);
        EXPECT_THROW(WavReader::open(fd.get()), Error) << bytes;
    }
}

}  // namespace
}  // namespace kivo::audio
