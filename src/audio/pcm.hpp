#pragma once
// What every capture shares: the audio format, the input level, the chunker
// that feeds a speech-to-text stream, and the pre-roll ring.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "stt/channels.hpp"

namespace kivo::audio {

// 16 kHz, one channel, signed 16-bit little-endian samples.
inline constexpr std::uint64_t kSampleRate = 16000;
inline constexpr std::size_t kBytesPerSample = 2;
// A chunk for the stream: 1,600 samples, 100 ms.
inline constexpr std::size_t kChunkBytes = 3200;
// Reads from the recorder: at most 128 ms of audio, so level and chunks stay current.
inline constexpr std::size_t kReadBytes = 4096;

// The stream's audio channel: its end is the end of the audio.
using Chunk = stt::AudioChunk;
using ChunkSender = stt::AudioSender;

// The input level in [0, 1], written by a reader after every read and read by
// the engine's tick. Nothing else is ordered against it.
class LevelCell {
public:
    float load() const;
    void store(float level);

private:
    std::atomic<std::uint32_t> bits_{0};
};
using Level = std::shared_ptr<LevelCell>;

// min(1, 5 × RMS) of the samples, each scaled by 1/32768; 0 for none.
float input_level(std::span<const std::int16_t> samples);

// Duration of `samples` in whole milliseconds, rounded down.
std::uint64_t duration_ms(std::uint64_t samples);

// Turns the recorder's byte stream into samples. A read may end in the middle
// of a sample; its odd byte is kept for the next read.
class SampleDecoder {
public:
    // Replaces `out` with the samples completed by `bytes`.
    void decode(std::span<const char> bytes, std::vector<std::int16_t>& out);

private:
    std::optional<std::uint8_t> carried_;
};

// Cuts samples into 3,200-byte chunks for one stream. Never waits: a full or
// closed channel fails the push (the chunk is lost), because a stalled stream
// must not stall the recording.
class PcmSink {
public:
    explicit PcmSink(ChunkSender sender);

    // Throws kivo::Error with the user's sentence when the chunk cannot be sent.
    void push(std::int16_t sample);
    // Sends what is buffered as a last, shorter chunk; nothing when empty.
    void flush();
    std::size_t buffered_bytes() const { return buffer_.size(); }

private:
    void send(Chunk chunk);
    Chunk buffer_;
    ChunkSender sender_;
};

// The most recent `limit` samples, oldest first.
class SampleRing {
public:
    explicit SampleRing(std::size_t limit);
    // With limit 0 nothing is kept; a full ring drops its oldest sample.
    void push(std::int16_t sample);
    std::vector<std::int16_t> snapshot() const;
    void clear();
    std::size_t size() const { return size_; }
    std::size_t limit() const { return samples_.size(); }

private:
    std::vector<std::int16_t> samples_;
    std::size_t head_ = 0;  // index of the oldest sample
    std::size_t size_ = 0;
};

}  // namespace kivo::audio
