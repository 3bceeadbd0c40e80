/*
 * Reads a WAV header through libsndfile into a small plain record and derives the playing time
 * from it.
 */
#include "daemon/wav_header.hpp"

#include <sndfile.h>

namespace kivo::daemon {

std::uint64_t WavHeader::duration_ms() const {
    if (sample_rate <= 0) return 0;
    // Multiplying first keeps the fraction of a second: 22050 frames at 44100 Hz give 500, where
    // dividing first would give 0.
    return frames * 1000u / static_cast<std::uint64_t>(sample_rate);
}

std::optional<WavHeader> read_wav_header(int fd) {
    SF_INFO info{};
    // SF_FALSE keeps the descriptor the caller's, so sf_close below releases only the library's
    // handle.
    SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
    if (!file) return std::nullopt;
    sf_close(file);
    if (info.channels <= 0 || info.samplerate <= 0 || info.frames < 0) return std::nullopt;
    // The format packs container and sample encoding into one integer, so each is masked out
    // separately. A 16-bit FLAC file sets pcm_s16 but not riff_wave, so callers needing both must
    // test both.
    auto container = info.format & SF_FORMAT_TYPEMASK;
    WavHeader header;
    header.riff_wave = container == SF_FORMAT_WAV || container == SF_FORMAT_WAVEX;
    header.pcm_s16 = (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
    header.channels = info.channels;
    header.sample_rate = info.samplerate;
    header.frames = static_cast<std::uint64_t>(info.frames);
    return header;
}

}  // namespace kivo::daemon
