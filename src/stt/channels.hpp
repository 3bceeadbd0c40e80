#pragma once
// The two channels of a stream: PCM in, progress out.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/channel.hpp"
#include "stt/stream.hpp"

namespace kivo::stt {

// One chunk of 16 kHz mono signed 16-bit little-endian PCM, exactly as the
// capture or the replay produced it.
using AudioChunk = std::vector<std::uint8_t>;

// Senders are counted: the audio has ended when every sender is gone.
using AudioSender = runtime::Sender<AudioChunk>;
using AudioReceiver = runtime::Receiver<AudioChunk>;

// A stream never waits on its update channel: an update that finds it full
// is dropped.
using UpdateSender = runtime::Sender<StreamUpdate>;
using UpdateReceiver = runtime::Receiver<StreamUpdate>;

inline constexpr std::size_t kAudioChannelCapacity = 512;
inline constexpr std::size_t kUpdateChannelCapacity = 64;

}  // namespace kivo::stt
