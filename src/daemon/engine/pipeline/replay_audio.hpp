#pragma once
// The file side of `kivo replay <path>`: whether a user's WAV file can be
// replayed, its private working copy, and its samples as the stream sends
// them. The checks run in a fixed order so that each file gets the one
// sentence that tells the user what to change.
//
// The engine's own refusals come first and stay with it: a request without a
// path (kMissingWavPath), settings that do not validate, and a capture or a
// session task already running (kDictationActive); then it lowers the cancel
// flag and calls open_replay_file with the settings copy it will store.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/fd.hpp"
#include "audio/wav.hpp"

namespace kivo::daemon::engine::pipeline::replay {

using audio::WavHeader;

inline constexpr const char* kMissingWavPath = "Missing WAV path";
inline constexpr const char* kDictationActive = "A dictation is already active";
inline constexpr const char* kTooLarge = "Replay requires a WAV file no larger than 32 MiB";
inline constexpr const char* kInvalidWav = "Replay requires valid WAV audio";
inline constexpr const char* kWrongFormat = "Streaming replay requires 16 kHz mono signed 16-bit PCM WAV";
inline constexpr const char* kTooLong = "Replay exceeds the recording duration limit";

inline constexpr std::uint64_t kMaxReplayBytes = 33'554'432;  // 32 MiB, included
inline constexpr int kReplaySampleRate = 16000;

// The checks on what was learnt of the file, in order; nullopt: it may be
// replayed. `header` is nullopt when the file does not read as audio.
struct FileFacts {
    bool regular = false;
    std::uint64_t size = 0;
    std::optional<WavHeader> header;
};
std::optional<const char*> refusal(const FileFacts& facts, std::uint64_t max_recording_secs);

// A file that passed every check, still open, so that the copy is the file
// that was checked even if the path is replaced meanwhile.
struct CheckedFile {
    UniqueFd fd;
    std::uint64_t size = 0;
    std::uint64_t duration_ms = 0;
};

// Stats `path` (following links), then opens it and reads its header.
// Throws kivo::Error: the system's reason ("No such file or directory") when
// the path cannot be inspected or opened, else one of the sentences above.
CheckedFile open_replay_file(const std::filesystem::path& path, std::uint64_t max_recording_secs);

// Copies the checked file to `target`, created new and private. Throws
// kivo::Error with the system's reason; a partial copy is removed.
void copy_replay_file(const CheckedFile& file, const std::filesystem::path& target);

// The samples of a replay's working copy (never read through a link) as
// signed 16-bit little-endian bytes. Throws kivo::Error "Could not read
// replay audio" with the cause.
std::string read_pcm_bytes(const std::filesystem::path& path);

}  // namespace kivo::daemon::engine::pipeline::replay
