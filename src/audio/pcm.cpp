#include "audio/pcm.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "core/error.hpp"

namespace kivo::audio {

float LevelCell::load() const { return std::bit_cast<float>(bits_.load(std::memory_order_relaxed)); }

void LevelCell::store(float level) { bits_.store(std::bit_cast<std::uint32_t>(level), std::memory_order_relaxed); }

float input_level(std::span<const std::int16_t> samples) {
    if (samples.empty()) return 0.0f;
    float sum = 0.0f;
    for (std::int16_t s : samples) {
        float x = static_cast<float>(s) / 32768.0f;
        sum += x * x;
    }
    float rms = std::sqrt(sum / static_cast<float>(samples.size()));
    return std::min(1.0f, 5.0f * rms);
}

std::uint64_t duration_ms(std::uint64_t samples) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t scaled = samples > max / 1000 ? max : samples * 1000;
    return scaled / kSampleRate;
}

void SampleDecoder::decode(std::span<const char> bytes, std::vector<std::int16_t>& out) {
    out.clear();
    std::size_t at = 0;
    if (carried_ && !bytes.empty()) {
        auto high = static_cast<std::uint8_t>(bytes[0]);
        out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(*carried_ | high << 8)));
        carried_.reset();
        at = 1;
    }
    for (; at + 1 < bytes.size(); at += 2) {
        auto low = static_cast<std::uint8_t>(bytes[at]);
        auto high = static_cast<std::uint8_t>(bytes[at + 1]);
        out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(low | high << 8)));
    }
    if (at < bytes.size()) carried_ = static_cast<std::uint8_t>(bytes[at]);
}

PcmSink::PcmSink(ChunkSender sender) : sender_(std::move(sender)) { buffer_.reserve(kChunkBytes); }

void PcmSink::push(std::int16_t sample) {
    auto bits = static_cast<std::uint16_t>(sample);
    buffer_.push_back(static_cast<std::uint8_t>(bits & 0xff));
    buffer_.push_back(static_cast<std::uint8_t>(bits >> 8));
    if (buffer_.size() < kChunkBytes) return;
    Chunk full;
    full.reserve(kChunkBytes);
    full.swap(buffer_);
    send(std::move(full));
}

void PcmSink::flush() {
    if (buffer_.empty()) return;
    Chunk rest;
    rest.swap(buffer_);
    send(std::move(rest));
}

void PcmSink::send(Chunk chunk) {
    auto refused = sender_.send_or_refusal(std::move(chunk));
    if (!refused) return;
    if (*refused == runtime::SendError::Full)
        throw Error("Streaming audio could not keep up; recording was not delivered");
    throw Error("Transcription provider disconnected; recording was not delivered");
}

SampleRing::SampleRing(std::size_t limit) : samples_(limit) {}

void SampleRing::push(std::int16_t sample) {
    if (samples_.empty()) return;
    if (size_ < samples_.size()) {
        samples_[(head_ + size_) % samples_.size()] = sample;
        ++size_;
        return;
    }
    samples_[head_] = sample;
    head_ = (head_ + 1) % samples_.size();
}

std::vector<std::int16_t> SampleRing::snapshot() const {
    std::vector<std::int16_t> out;
    out.reserve(size_);
    for (std::size_t i = 0; i < size_; ++i) out.push_back(samples_[(head_ + i) % samples_.size()]);
    return out;
}

void SampleRing::clear() {
    head_ = 0;
    size_ = 0;
}

}  // namespace kivo::audio
