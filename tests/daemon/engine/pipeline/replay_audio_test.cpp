/*
 * Tests the way a recorded WAV file enters a replay: it is checked, copied and then read back as
 * bare PCM bytes. The order of the checks is tested on made-up facts, without any file, while the
 * other tests write real files with libsndfile or by hand into a temporary directory. Opening
 * gives a checked file, which is the only thing the copy takes as its source, so the path no
 * longer matters after the check. Opening follows a symbolic link, but reading the PCM bytes
 * refuses one.
 */
#include <sndfile.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <vector>

#include "core/error.hpp"
#include "daemon/engine/pipeline/replay_audio.hpp"
#include "support/support.hpp"

namespace kivo::daemon::engine::pipeline::replay {
namespace {

namespace fs = std::filesystem;

// Writes a file in which every sample is `value`. A frame holds one sample per channel, so 100
// stereo frames need 200 shorts; libsndfile converts them when the format is float or 8-bit. A
// failed ASSERT here leaves only this helper, not the test that called it.
void write_wav(const fs::path& path, std::int64_t frames, int rate = 16000, int channels = 1,
               int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16, short value = 0) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<short> samples(std::size_t(frames) * std::size_t(channels), value);
    sf_writef_short(f, samples.data(), frames);
    // Closing flushes the data and completes the header, so the file must not be opened for a
    // check before this.
    sf_close(f);
}

// A 16 kHz mono 16-bit WAV of exactly `size` bytes (silent, sparse).
void write_sized_wav(const fs::path& path, std::uint64_t size) {
    // Lowest byte first, as RIFF requires: 32000 is 0x7D00 and becomes 00 7d 00 00.
    auto le32 = [](std::string& s, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
    };
    auto le16 = [](std::string& s, std::uint16_t v) {
        s.push_back(char(v & 0xff));
        s.push_back(char(v >> 8));
    };
    // The header written below takes 44 bytes and the rest is sample data: 33,554,432 leaves
    // 33,554,388. `size` must be at least 44, or the subtraction wraps around.
    auto data = std::uint32_t(size - 44);
    std::string b = "RIFF";
    // The RIFF size leaves out its own first 8 bytes, so it is the 44 header bytes less 8, plus
    // the data.
    le32(b, 36 + data);
    b += "WAVEfmt ";
    le32(b, 16);
    le16(b, 1);
    le16(b, 1);
    // The sample rate is followed by the bytes per second, 16000 × 2, then by the 2 bytes of a
    // frame and the 16 bits of a sample.
    le32(b, 16000);
    le32(b, 32000);
    le16(b, 2);
    le16(b, 16);
    b += "data";
    le32(b, data);
    test::write_file(path, b);
    // Only the header has been written so far. Growing the file fills the rest with zero bytes,
    // which read as silence, without writing 32 MiB.
    fs::resize_file(path, size);
}

// An empty string means the file was accepted; otherwise this is the message of the Error.
// Exceptions of other types pass through and fail the test.
std::string refusal_of(const fs::path& path, std::uint64_t max_secs = 500) {
    try {
        open_replay_file(path, max_secs);
        return "";
    } catch (const Error& e) {
        return e.message();
    }
}

// Takes the arguments in a different order from the fields of WavHeader, so that riff_wave can
// come last and default to true.
WavHeader header(int rate, int channels, bool pcm_s16, std::uint64_t frames, bool riff_wave = true) {
    return WavHeader{riff_wave, pcm_s16, channels, rate, frames};
}

TEST(ReplayRefusal, ChecksRunInOrder) {
    auto good = header(16000, 1, true, 32000);
    // Rows that break two rules at once pin the order of the checks. An oversized file with no
    // readable header is too large, not invalid, and 10,000,000 frames at 8 kHz, which is 1,250 s
    // against a limit of 1 s, are in the wrong format, not too long. Size and frame count are
    // separate facts here and need not agree.
    struct Case {
        const char* name;
        FileFacts facts;
        std::uint64_t max_secs;
        std::optional<const char*> expected;
    } cases[] = {
        {"two seconds", {true, 64044, good}, 500, std::nullopt},
        {"not a regular file", {false, 4096, std::nullopt}, 500, kTooLarge},
        {"exactly 32 MiB", {true, 33'554'432, header(16000, 1, true, 100)}, 500, std::nullopt},
        {"one byte more, even with a bad header", {true, 33'554'433, std::nullopt}, 500, kTooLarge},
        {"not audio", {true, 100, std::nullopt}, 500, kInvalidWav},
        {"audio but not RIFF/WAVE", {true, 100, header(16000, 1, true, 10, false)}, 500, kInvalidWav},
        {"44.1 kHz", {true, 100, header(44100, 1, true, 10)}, 500, kWrongFormat},
        {"stereo", {true, 100, header(16000, 2, true, 10)}, 500, kWrongFormat},
        {"not 16-bit integers", {true, 100, header(16000, 1, false, 10)}, 500, kWrongFormat},
        {"wrong format beats too long", {true, 100, header(8000, 1, true, 10'000'000)}, 1, kWrongFormat},
        // Milliseconds round down: 15 frames past the limit still equal it.
        {"16,015 frames at 1 s", {true, 100, header(16000, 1, true, 16015)}, 1, std::nullopt},
        {"16,016 frames at 1 s", {true, 100, header(16000, 1, true, 16016)}, 1, kTooLong},
        {"no frames", {true, 44, header(16000, 1, true, 0)}, 1, std::nullopt},
        {"a limit too large to multiply", {true, 100, good}, UINT64_MAX, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = refusal(c.facts, c.max_secs);
        // Must stop the test on a mismatch, because the comparison below dereferences both
        // optionals.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (got) {
            EXPECT_STREQ(*got, *c.expected) << c.name;
        }
    }
}

TEST(OpenReplayFile, RefusesWhatTheStreamCannotTake) {
    test::TempDir dir;
    auto p = [&](const char* name) { return dir.path() / name; };
    write_wav(p("hello.wav"), 32000);
    write_wav(p("cd.wav"), 100, 44100);
    write_wav(p("stereo.wav"), 100, 16000, 2);
    write_wav(p("float.wav"), 100, 16000, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    write_wav(p("8bit.wav"), 100, 16000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
    write_wav(p("extensible.wav"), 100, 16000, 1, SF_FORMAT_WAVEX | SF_FORMAT_PCM_16);
    write_wav(p("aiff.aiff"), 100, 16000, 1, SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
    // At 16 frames per millisecond, 16,015 frames give 1000.9 ms, cut to 1000 and allowed at 1 s;
    // 16,016 give 1001 ms and are refused.
    write_wav(p("limit.wav"), 16015);
    write_wav(p("over.wav"), 16016);
    test::write_file(p("notes.txt"), "Hello world.\n");
    fs::create_directory(p("folder"));
    fs::create_symlink(p("hello.wav"), p("link.wav"));
    write_sized_wav(p("max.wav"), 33'554'432);
    write_sized_wav(p("over-max.wav"), 33'554'433);

    auto checked = open_replay_file(p("hello.wav"), 500);
    EXPECT_EQ(checked.duration_ms, 2000u);
    EXPECT_EQ(checked.size, fs::file_size(p("hello.wav")));
    EXPECT_EQ(open_replay_file(p("link.wav"), 500).duration_ms, 2000u);
    EXPECT_EQ(refusal_of(p("extensible.wav")), "");

    for (const char* name : {"cd.wav", "stereo.wav", "float.wav", "8bit.wav"})
        EXPECT_EQ(refusal_of(p(name)), kWrongFormat) << name;
    EXPECT_EQ(refusal_of(p("notes.txt")), kInvalidWav);
    EXPECT_EQ(refusal_of(p("aiff.aiff")), kInvalidWav);
    // A directory and a device are not regular files, and they get the same message as a file over
    // the size limit.
    EXPECT_EQ(refusal_of(p("folder")), kTooLarge);
    EXPECT_EQ(refusal_of("/dev/null"), kTooLarge);
    EXPECT_EQ(refusal_of(p("over-max.wav")), kTooLarge);
    // Exactly 32 MiB passes the size check and meets the duration limit.
    EXPECT_EQ(refusal_of(p("max.wav")), kTooLong);
    // The file holds 33,554,388 / 2 = 16,777,194 frames, or 1,048,574 ms. That is over the 500 s
    // default but within 1,049 s.
    EXPECT_EQ(refusal_of(p("max.wav"), 1049), "");
    EXPECT_EQ(refusal_of(p("limit.wav"), 1), "");
    EXPECT_EQ(refusal_of(p("over.wav"), 1), kTooLong);
    EXPECT_EQ(refusal_of(p("missing.wav")), "No such file or directory");
}

TEST(CopyReplayFile, CopiesTheCheckedBytesPrivatelyAndNeverOverwrites) {
    test::TempDir dir;
    auto source = dir.path() / "in.wav";
    write_wav(source, 1000, 16000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1234);
    auto checked = open_replay_file(source, 500);
    // The checked file is what gets copied, even when the path is replaced.
    fs::remove(source);
    // The old file is removed first, so this makes a new one under the same name. Writing over the
    // old file in place could change the very bytes that are still to be copied.
    test::write_file(source, "not audio");

    auto target = dir.path() / "copy.wav";
    copy_replay_file(checked, target);
    EXPECT_EQ(fs::file_size(target), checked.size);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type bits; 0600 lets only the owner read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto bytes = read_pcm_bytes(target);
    // 1000 mono frames of 2 bytes each, so the header is not part of what is returned.
    ASSERT_EQ(bytes.size(), 2000u);
    EXPECT_EQ(bytes.substr(0, 4), std::string("\xd2\x04\xd2\x04", 4));  // 1234, little-endian

    try {
        copy_replay_file(checked, target);
        ADD_FAILURE() << "an existing file was overwritten";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "File exists");
    }
    // The refused second copy must leave the first one at its full length, not truncated.
    EXPECT_EQ(fs::file_size(target), checked.size);
}

TEST(ReadPcmBytes, NeverReadsThroughALink) {
    test::TempDir dir;
    write_wav(dir.path() / "a.wav", 10);
    fs::create_symlink(dir.path() / "a.wav", dir.path() / "link.wav");
    EXPECT_THROW(read_pcm_bytes(dir.path() / "link.wav"), Error);
    EXPECT_THROW(read_pcm_bytes(dir.path() / "missing.wav"), Error);
    EXPECT_EQ(read_pcm_bytes(dir.path() / "a.wav").size(), 20u);
}

}  // namespace
}  // namespace kivo::daemon::engine::pipeline::replay
