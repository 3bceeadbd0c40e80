#pragma once
// Marks sessions that a previous daemon left in progress as interrupted, and
// does with their recordings what their completion would have done.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/paths.hpp"
#include "store/database.hpp"

namespace kivo::daemon {

inline constexpr const char* kInterruptedDictation =
    "Service interrupted. Review the result before replaying or pasting.";
inline constexpr const char* kInterruptedExecution =
    "Service interrupted. Actions may already have run; inspect the machine before trying again.";

// Synchronous; runs at start-up before anything else uses the store. A store
// that cannot be listed or written fails the start with its error; a single
// stored session that cannot be read is skipped with a WARN naming its id.
// An interrupted session's recording in the runtime directory is moved into
// the archive when the session kept audio (its duration then read from it)
// and deleted otherwise; any other `<id>.wav` left there belongs to no
// session any more and is deleted too.
void recover_interrupted(const config::Paths& paths, std::uint64_t retention_limit);

// The same in two steps, for a start while another program holds a write
// lock on the history: the reading one (which also deletes the recordings of
// no session) goes on under the lock and names the sessions to recover; the
// writing one fails with the store's busy error while the lock holds and may
// be run again, as often as it takes, with the same ids.
std::vector<std::string> find_interrupted(store::database::Kept& history);
void recover_sessions(store::database::Kept& history, const std::vector<std::string>& ids,
                      std::uint64_t retention_limit);

// The duration of a WAV file from its header, or nullopt when the file is
// missing, not a WAV file, or has no channels or no sample rate.
std::optional<std::uint64_t> wav_duration_ms(const std::filesystem::path& path);

}  // namespace kivo::daemon
