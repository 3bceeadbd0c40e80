#pragma once
// The session WAV file: a canonical 44-byte RIFF/WAVE header (integer PCM,
// 16 kHz, mono, 16-bit) written at creation, then the samples. flush()
// rewrites the sizes in the header, so between flushes the file is always a
// playable recording of everything flushed so far.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace kivo::audio {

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
    struct File;
    explicit WavWriter(std::unique_ptr<File> file);
    void spill();

    std::unique_ptr<File> file_;
    std::vector<std::int16_t> buffer_;
    std::uint64_t samples_ = 0;
};

}  // namespace kivo::audio
