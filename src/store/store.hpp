#pragma once
// Synchronous operations on the session history. Each works on the kept
// connection it is given, or, given the paths, opens its own connection and
// closes it at the end; ids are checked before anything is touched ("invalid
// session id").

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/paths.hpp"
#include "core/json.hpp"
#include "protocol/session_mode.hpp"
#include "store/database.hpp"
#include "store/layout.hpp"
#include "store/session_record.hpp"

namespace kivo::store {

// 1 to 128 bytes, each an ASCII letter, digit, '-' or '_'.
bool is_valid_id(std::string_view id);
void validate_id(std::string_view id);

// data_dir/archive/<id>.wav; the id is checked first.
std::filesystem::path audio_path(const config::Paths& paths, std::string_view id);

inline constexpr const char* kAudioArchiveFailed = "could not save audio archive";

// Whether the archived recording of a session without a row is still wanted
// (its row is yet to be written); none: never.
using AudioInUse = std::function<bool(std::string_view id)>;

// Saves `record` (copying the recording at `audio` into the archive when the
// record's settings keep audio), prunes to `keep` after a session's first save.
// "could not save audio archive" is thrown after the row has been saved.
void save_session_record(database::Handle history, const SessionRecord& record,
                         const std::optional<std::filesystem::path>& audio, std::uint64_t keep,
                         bool preserve, const AudioInUse& in_use = {});
void save_record(database::Handle history, const SessionRecord& record,
                 const std::optional<std::filesystem::path>& audio, std::uint64_t keep);

using database::UnreadableRow;
using SkipRow = std::function<void(UnreadableRow)>;

// Every label, newest first; `audio_retained` re-checked against the archive.
// The first row that does not read ends the listing with its error, unless
// `skip` is given: then it hears of each such row and the listing goes on.
// Over every session it reads the labels only, and of the details only
// whether they are a JSON object; the operations that show or offer a
// session read each row whole (database::read_session).
std::vector<layout::LabelRecord> list_records(database::Handle history, const SkipRow& skip = {});
std::optional<SessionRecord> read_full_record(database::Handle history, std::string_view id);
void delete_record(database::Handle history, std::string_view id);

// Keeps the `keep` newest sessions and every bookmarked one, then removes
// archived .wav files whose session is gone (legacy skips excepted).
// Archived files that `in_use` claims stay.
void prune_records(database::Handle history, std::uint64_t keep, const AudioInUse& in_use = {});

// Every full record, newest first, as stored; rows that do not read as
// list_records says.
std::vector<Json> export_history(database::Handle history, const SkipRow& skip = {});
// `kivo export-history`: the history as one indented JSON array and a newline
// on standard output; a row that does not read is left out and named on
// standard error. Throws kivo::Error naming the file; prints nothing on
// failure.
void export_history_command(const config::Paths& paths);

std::optional<layout::LabelRecord> update_bookmark(database::Handle history, std::string_view id,
                                                   bool bookmarked,
                                                   const std::optional<std::string>& comment);
layout::LabelRecord bookmark_record_with_comment(database::Handle history, std::string_view id,
                                                 const std::optional<std::string>& comment);

// Completes a context collection that was still "collecting" when saved.
void finish_collected_context(database::Handle history, std::string_view id, Json context);
void set_label_context_status(database::Handle history, std::string_view id,
                              const std::optional<std::string>& status);

bool is_copyable_dictation(protocol::SessionMode mode, const Json& context, std::string_view status,
                           const std::optional<std::string>& text);

// The newest dictations that may be offered again, rows that do not read
// passed over as list_records says.
std::optional<layout::LabelRecord> latest_eligible_dictation(database::Handle history,
                                                             const std::optional<std::string>& exclude,
                                                             const SkipRow& skip = {});
std::vector<layout::LabelRecord> recent_eligible_dictations(database::Handle history,
                                                            const std::optional<std::string>& exclude,
                                                            std::size_t limit, const SkipRow& skip = {});

}  // namespace kivo::store
