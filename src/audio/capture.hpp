#pragma once
// A cold capture: one pw-record of its own per session. The reader task
// appends the recorder's PCM to the session WAV, cuts it into chunks for the
// stream and publishes the input level; stop() interrupts the recorder and
// returns the recorded duration.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "audio/pcm.hpp"
#include "core/error.hpp"
#include "runtime/runtime.hpp"

namespace kivo::audio {

// A start that failed after it had created the session's WAV file. The file
// is left in place; wav() names it so the caller can remove it (find_error
// finds it beneath wraps).
class StartError : public Error {
public:
    StartError(const Error& error, std::filesystem::path wav) : Error(error), wav_(std::move(wav)) {}
    const std::filesystem::path& wav() const { return wav_; }

protected:
    std::exception_ptr typed_copy() const override { return std::make_exception_ptr(*this); }

private:
    std::filesystem::path wav_;
};

class Capture {
public:
    // Creates the WAV file at `path`, starts pw-record for `microphone`
    // ("auto" for the default source) and its reader, and returns once the
    // recorder has survived its first 90 ms. At most `max_seconds` of audio
    // are recorded. Without a sender no chunks are produced. Failures are
    // kivo::Error with the user's sentence; those after the file was created
    // are StartError.
    static runtime::Awaitable<Capture> start_streaming(std::string microphone, std::filesystem::path path,
                                                       std::uint64_t max_seconds,
                                                       std::optional<ChunkSender> sender);

    // Empty, like a moved-from capture (a spawned task needs a default value).
    Capture();
    Capture(Capture&&) noexcept;
    Capture& operator=(Capture&&) noexcept;
    // Aborts the reader and kills the recorder if it still runs; the WAV file
    // keeps every completed read.
    ~Capture();

    // Interrupts the recorder and returns the recorded milliseconds, or throws
    // the reader's error. Consumes the capture: call it once, and only drop
    // the capture afterwards.
    runtime::Awaitable<std::uint64_t> stop();

    // True once the reader has ended or the recorder has exited.
    bool finished() const;
    float level() const;
    Level level_cell() const;
    int recorder_pid() const;

    struct Impl;

private:
    explicit Capture(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kivo::audio
