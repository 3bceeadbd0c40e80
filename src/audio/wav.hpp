#pragma once
// WAV files, through libsndfile: the one place the program calls it.
//
// The session WAV file is written with a canonical 44-byte RIFF/WAVE header
// (integer PCM, 16 kHz, mono, 16-bit) at creation, then the samples. flush()
// rewrites the sizes in the header, so between flushes the file is always a
// playable recording of everything flushed so far. Recovery measures old
// recordings by their header; a replay checks a user's file by its header and
// reads its samples.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kivo::audio {

// An open libsndfile handle, closed with it.
struct SoundFile;

class WavWriter {
public:
    // Creates the file new, or truncates it, with the default mode (the
    // daemon's umask makes it private); never through a symbolic link.
    // Throws kivo::Error "Could not create recording file" with the cause.
    static WavWriter create(const std::filesystem::path& path);

    WavWriter(WavWriter&&) noexcept;
    WavWriter& operator=(WavWriter&&) noexcept;
    // Closes the file with a best-effort header update.
    ~WavWriter();

    // Buffered; throws kivo::Error with the library's reason when buffered
    // samples cannot be written.
    void write(std::int16_t sample);
    // Writes what is buffered and rewrites the header sizes. Throws kivo::Error.
    void flush();
    // flush(), then closes the file. Throws kivo::Error; the file is closed
    // either way.
    void finish();

    std::uint64_t samples() const { return samples_; }

private:
    explicit WavWriter(std::unique_ptr<SoundFile> file);
    void spill();

    std::unique_ptr<SoundFile> file_;
    std::vector<std::int16_t> buffer_;
    std::uint64_t samples_ = 0;
};

// What a WAV file's header says.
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

// The samples of an audio file as signed 16-bit values, read from the file
// open at `fd` (the descriptor stays the caller's and must outlive the reader).
class WavReader {
public:
    // Throws kivo::Error with the library's reason when the file does not
    // read as audio.
    static WavReader open(int fd);

    WavReader(WavReader&&) noexcept;
    WavReader& operator=(WavReader&&) noexcept;
    ~WavReader();

    // Fills `out` from the start as far as the file goes; returns how many
    // samples it wrote, 0 at the end. Throws kivo::Error with the library's
    // reason on a read error.
    std::size_t read(std::span<std::int16_t> out);

private:
    explicit WavReader(std::unique_ptr<SoundFile> file);
    std::unique_ptr<SoundFile> file_;
};

}  // namespace kivo::audio
