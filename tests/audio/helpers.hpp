#pragma once
// Shared by the audio tests: a runtime to run coroutines on, the session WAV
// read back byte for byte, and the chunks a stream would have received.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/pcm.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/support.hpp"
#include "support/test_runtime.hpp"

namespace kivo::audio::test_support {

namespace fs = std::filesystem;
namespace rt = kivo::runtime;

inline rt::Runtime& runtime() { return test::shared_runtime<2>(); }

template <class T>
T block_on(rt::Awaitable<T> a) {
    return runtime().block_on(std::move(a));
}

inline std::uint32_t le32(const std::string& b, std::size_t at) {
    return static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8 |
           static_cast<std::uint8_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 3])) << 24;
}
inline std::uint16_t le16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(b[at]) | static_cast<std::uint8_t>(b[at + 1]) << 8);
}

// The samples of a session WAV, after checking its canonical 44-byte header
// field by field and that its sizes match the file.
inline std::vector<std::int16_t> read_wav(const fs::path& path) {
    std::string b = kivo::test::read_file(path);
    EXPECT_GE(b.size(), 44u);
    if (b.size() < 44) return {};
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(b, 16), 16u);
    EXPECT_EQ(le16(b, 20), 1u);  // integer PCM
    EXPECT_EQ(le16(b, 22), 1u);  // mono
    EXPECT_EQ(le32(b, 24), 16000u);
    EXPECT_EQ(le32(b, 28), 32000u);
    EXPECT_EQ(le16(b, 32), 2u);
    EXPECT_EQ(le16(b, 34), 16u);
    EXPECT_EQ(b.substr(36, 4), "data");
    std::uint32_t data = le32(b, 40);
    EXPECT_EQ(data, b.size() - 44) << path;
    EXPECT_EQ(le32(b, 4), b.size() - 8) << path;
    std::vector<std::int16_t> samples((b.size() - 44) / 2);
    if (!samples.empty()) std::memcpy(samples.data(), b.data() + 44, samples.size() * 2);
    return samples;
}

inline std::vector<std::int16_t> samples_of(const std::vector<Chunk>& chunks) {
    std::vector<std::int16_t> out;
    for (const auto& c : chunks)
        for (std::size_t i = 0; i + 1 < c.size(); i += 2)
            out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(c[i] | c[i + 1] << 8)));
    return out;
}

// Everything the receiver holds now (the channel need not be closed).
inline std::vector<Chunk> drain(rt::Receiver<Chunk>& rx) {
    std::vector<Chunk> out;
    while (auto c = rx.try_recv()) out.push_back(std::move(*c));
    return out;
}

// Where the stand-in's counting signal breaks in `samples` (each sample is
// the previous one plus 1, modulo 32768), or samples.size() when it never does.
inline std::size_t counter_break(const std::vector<std::int16_t>& samples) {
    for (std::size_t i = 1; i < samples.size(); ++i)
        if (samples[i] != static_cast<std::int16_t>((samples[i - 1] + 1) % 32768)) return i;
    return samples.size();
}

}  // namespace kivo::audio::test_support
