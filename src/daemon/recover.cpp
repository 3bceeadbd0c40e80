#include "daemon/recover.hpp"

#include <fcntl.h>

#include <array>
#include <string_view>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/private_file.hpp"
#include "daemon/wav_header.hpp"
#include "store/store.hpp"

namespace kivo::daemon {

namespace {

constexpr const char* kTarget = "kivo::daemon";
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

CollectionFix fix_collection(const config::Paths& paths, store::SessionRecord& record) {
    const auto& context = record.collected_context;
    if (context && context->is_object()) {
        auto status = context->find("status");
        if (status != context->end() && status->is_string()) {
            if (status->get<std::string>() == "collecting") {
                record.collected_context =
                    Json{{"reason", "service stopped during collection"}, {"status", "interrupted"}};
                return CollectionFix::Rewritten;
            }
            store::set_label_context_status(paths, record.id, status->get<std::string>());
            return CollectionFix::None;
        }
    }
    store::set_label_context_status(paths, record.id, std::nullopt);
    return CollectionFix::None;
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
    auto header = read_wav_header(fd.get());
    if (!header || !header->riff_wave) return std::nullopt;
    return header->duration_ms();
}

void recover_interrupted(const config::Paths& paths, std::uint64_t retention_limit) {
    for (const auto& row : store::list_records(paths)) {
        bool interrupted = in_progress(row.status);
        bool collecting = row.context_status && *row.context_status == "collecting";
        if (!interrupted && !collecting) continue;

        std::optional<store::SessionRecord> record;
        try {
            record = store::read_full_record(paths, row.id);
        } catch (const std::exception& e) {
            // One unreadable session must not keep the service from starting.
            log::warn(kTarget, "interrupted_session_unreadable", {{"session_id", row.id}, {"error", e.what()}});
            continue;
        }
        if (!record) continue;

        bool rewritten = collecting && fix_collection(paths, *record) == CollectionFix::Rewritten;
        if (interrupted) {
            record->status = "interrupted";
            record->error = record->mode == protocol::SessionMode::Execution ? kInterruptedExecution
                                                                              : kInterruptedDictation;
            try {
                if (auto ms = wav_duration_ms(store::audio_path(paths, record->id))) record->duration_ms = *ms;
            } catch (const std::exception&) {
                // An id without an archive path keeps its duration.
            }
            log::warn(kTarget, "interrupted_session_recovered", {{"session_id", record->id}});
        }
        if (interrupted || rewritten) store::save_session_record(paths, *record, std::nullopt, retention_limit, false);
    }
}

}  // namespace kivo::daemon
