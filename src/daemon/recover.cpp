#include "daemon/recover.hpp"

#include <fcntl.h>

#include <array>
#include <set>
#include <string_view>
#include <system_error>

#include "audio/wav.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/private_file.hpp"
#include "protocol/session_status.hpp"
#include "store/store.hpp"

namespace kivo::daemon {

namespace {

constexpr const char* kLogTarget = "kivo::daemon";
constexpr std::array<std::string_view, 7> kInProgress = {"recording", "transcribing", "correcting", "planning",
                                                         "executing", "pasting", "fallback"};

bool in_progress(std::string_view status) {
    for (auto word : kInProgress)
        if (word == status) return true;
    return false;
}

// What a collection still marked as running becomes; the label's own status
// is brought in line when the record already says something else.
enum class CollectionFix { None, Rewritten };

CollectionFix fix_collection(store::database::Kept& history, store::SessionRecord& record) {
    const auto& context = record.collected_context;
    if (context && context->is_object()) {
        auto status = context->find("status");
        if (status != context->end() && status->is_string()) {
            if (status->get<std::string>() == "collecting") {
                record.collected_context =
                    Json{{"reason", "service stopped during collection"}, {"status", "interrupted"}};
                return CollectionFix::Rewritten;
            }
            store::set_label_context_status(history, record.id, status->get<std::string>());
            return CollectionFix::None;
        }
    }
    store::set_label_context_status(history, record.id, std::nullopt);
    return CollectionFix::None;
}

// A session's recording in the runtime directory (a capture with archiving
// off, a replay's working copy), when it is there as a file of its own.
std::optional<std::filesystem::path> runtime_recording(const config::Paths& paths, const std::string& id) {
    if (!store::is_valid_id(id)) return std::nullopt;
    auto path = paths.runtime_dir / (id + ".wav");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec))) return std::nullopt;
    return path;
}

void remove_recording(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) log::warn(kLogTarget, "interrupted_recording_not_removed", {{"path", path.string()}, {"error", ec.message()}});
}

// Recordings no session will ever finish: at start-up no session runs, so a
// `<id>.wav` left in the runtime directory by a killed daemon for a session
// the history never heard of (a microphone test, a dictation with history
// off) is nobody's.
void remove_orphan_recordings(const config::Paths& paths, const std::set<std::string>& stored) {
    std::error_code ec;
    std::filesystem::directory_iterator it(paths.runtime_dir, ec), end;
    std::vector<std::filesystem::path> orphans;
    for (; !ec && it != end; it.increment(ec)) {
        const auto& path = it->path();
        auto id = path.stem().string();
        if (path.extension() != ".wav" || !store::is_valid_id(id) || stored.contains(id)) continue;
        if (runtime_recording(paths, id)) orphans.push_back(path);
    }
    for (const auto& path : orphans) remove_recording(path);
}

}  // namespace

std::optional<std::uint64_t> wav_duration_ms(const std::filesystem::path& path) {
    UniqueFd fd;
    try {
        fd = open_private_file(path, O_RDONLY);
    } catch (const Error&) {
        return std::nullopt;  // a link or no file: not a recording of ours
    }
    if (!fd) return std::nullopt;
    auto header = audio::read_wav_header(fd.get());
    if (!header || !header->riff_wave) return std::nullopt;
    return header->duration_ms();
}

std::vector<std::string> find_interrupted(store::database::Kept& history) {
    const auto& paths = history.paths();
    std::set<std::string> stored;
    std::vector<std::string> found;
    // A row another program wrote that Kivo cannot read keeps only itself
    // from recovery, never the service from starting.
    auto unreadable = [](store::UnreadableRow row) {
        log::warn(kLogTarget, "unreadable_session_skipped", {{"session_id", row.id}, {"error", row.error}});
    };
    for (const auto& row : store::list_records(history, unreadable)) {
        stored.insert(row.id);
        bool interrupted = in_progress(row.status);
        bool collecting = row.context_status && *row.context_status == "collecting";
        if (interrupted || collecting) found.push_back(row.id);
    }
    remove_orphan_recordings(paths, stored);
    return found;
}

void recover_sessions(store::database::Kept& history, const std::vector<std::string>& ids,
                      std::uint64_t retention_limit) {
    const auto& paths = history.paths();
    for (const auto& id : ids) {
        // Read again each time: a try that another program's lock broke off
        // may have recovered some already.
        std::optional<store::layout::LabelRecord> label;
        std::optional<store::SessionRecord> record;
        try {
            label = store::database::label(history.connection(), id);
            if (label) record = store::read_full_record(history, id);
        } catch (const std::exception& e) {
            // Another program's lock is waited out; one unreadable session
            // must not keep the service from starting.
            if (store::database::is_locked(e)) throw;
            log::warn(kLogTarget, "interrupted_session_unreadable", {{"session_id", id}, {"error", e.what()}});
            continue;
        }
        if (!label || !record) continue;
        bool interrupted = in_progress(label->status);
        bool collecting = label->context_status && *label->context_status == "collecting";
        if (!interrupted && !collecting) continue;

        bool rewritten = collecting && fix_collection(history, *record) == CollectionFix::Rewritten;
        // Its recording in the runtime directory goes where its completion
        // would have put it: into the archive when the session kept audio,
        // nowhere otherwise.
        std::optional<std::filesystem::path> recording;
        const bool archiving = record->settings.history_enabled && record->settings.archive_enabled;
        if (interrupted) {
            record->status = protocol::wire_name(protocol::SessionStatus::Interrupted);
            record->error = record->mode == protocol::SessionMode::Execution ? kInterruptedExecution
                                                                              : kInterruptedDictation;
            recording = runtime_recording(paths, record->id);
            try {
                auto archived = store::audio_path(paths, record->id);
                auto ms = wav_duration_ms(archived);
                if (!ms && archiving && recording) ms = wav_duration_ms(*recording);
                if (ms) record->duration_ms = *ms;
            } catch (const std::exception&) {
                // An id without an archive path keeps its duration.
            }
        }
        bool archive_failed = false;
        if (interrupted || rewritten) {
            try {
                store::save_session_record(history, *record, archiving ? recording : std::nullopt, retention_limit,
                                           false);
            } catch (const Error& e) {
                // The session itself was saved; its recording stays where it is.
                if (e.message() != store::kAudioArchiveFailed) throw;
                archive_failed = true;
                log::warn(kLogTarget, "interrupted_recording_not_archived", {{"session_id", record->id}});
            }
        }
        if (interrupted) log::warn(kLogTarget, "interrupted_session_recovered", {{"session_id", record->id}});
        if (recording && !archive_failed) remove_recording(*recording);
    }
}

void recover_interrupted(const config::Paths& paths, std::uint64_t retention_limit) {
    store::database::Kept history(paths);
    recover_sessions(history, find_interrupted(history), retention_limit);
}

}  // namespace kivo::daemon
