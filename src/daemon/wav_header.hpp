#pragma once
// What a WAV file's header says, read through libsndfile from an open
// descriptor. The one place the daemon reads WAV headers: recovery measures
// old recordings with it, the replay checks a user's file with it.

#include <cstdint>
#include <optional>

namespace kivo::daemon {

struct WavHeader {
    bool riff_wave = false;  // RIFF/WAVE, plain or extensible
    bool pcm_s16 = false;    // signed 16-bit integer samples
    int channels = 0;
    int sample_rate = 0;
    std::uint64_t frames = 0;  // samples over all channels divided by the channel count

    // Whole milliseconds, rounded down; 0 without a sample rate.
    std::uint64_t duration_ms() const;
};

// Reads the header of the file open at `fd` from its current offset; the
// descriptor stays open. nullopt when the library cannot read it as audio
// (no channels or no sample rate included).
std::optional<WavHeader> read_wav_header(int fd);

}  // namespace kivo::daemon
