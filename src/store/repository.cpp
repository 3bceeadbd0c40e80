/*
 * Wraps history operations in closures that own their arguments, so a job still has them when its
 * caller is gone. page, detail_json and detail go straight to the pool; the other operations queue
 * for the lock and use the kept connection. An exception leaving a queued operation makes run_kept
 * forget that connection, so the next job opens a fresh one; expected misses return an empty
 * result instead. Copies of a Repository share the lock, the connection and the in-use value.
 */
#include "store/repository.hpp"

#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include "core/log.hpp"
#include "core/private_file.hpp"
#include "store/database.hpp"
#include "store/history_record.hpp"
#include "store/store.hpp"

namespace kivo::store::repository {

namespace fs = std::filesystem;
using layout::LabelRecord;

namespace {

// A link in the archive is not a recording of ours.
bool archived(const config::Paths& paths, std::string_view id) {
    // symlink_status examines the link itself, where status would follow it to a regular file.
    // With an error code passed, a missing file or failed lookup does not throw but gives a status
    // that is not regular, hence false.
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(audio_path(paths, id), ec));
}

constexpr const char* kLogTarget = "kivo::store::repository";
// Bounds the memory the set below can take over the life of the process. Once 1000 pairs are held,
// further rows are passed over without a log line.
constexpr std::size_t kMaxNamedRows = 1000;

// Names a row the dictations offered again pass over, once per row and
// cause: the tray asks every second.
void name_skipped(UnreadableRow row) {
    // The set is shared by the whole process, while the history lock belongs to one Repository and
    // its copies, so it needs a mutex of its own.
    static std::mutex guard;
    static std::set<std::pair<std::string, std::string>> named;
    {
        // The same id with the same error is logged once however often it is polled; the same id
        // with a different error is logged again. emplace copies the strings, so row can still be
        // used for the message.
        std::lock_guard lock(guard);
        if (named.size() >= kMaxNamedRows || !named.emplace(row.id, row.error).second) return;
    }
    // Logged after the mutex is released, so a slow log does not hold up other threads here.
    log::warn(kLogTarget, "unreadable_session_skipped", {{"session_id", row.id}, {"error", row.error}});
}

}  // namespace

// Members are initialized in declaration order, so paths_ has its copy before the argument is
// moved into Shared. Declaring shared_ ahead of paths_ would leave paths_ null.
Repository::Repository(std::shared_ptr<const config::Paths> paths)
    : paths_(paths),
      lock_(std::make_shared<runtime::FifoMutex>()),
      shared_(std::make_shared<Shared>(std::move(paths))) {}

// Const because the value lives behind the shared pointer. Its mutex is separate from the history
// lock, so setting it does not wait for a running job. save_session and prune copy the value when
// they build their closure; a later call does not replace it in a job already queued.
void Repository::set_audio_in_use(AudioInUse in_use) const {
    std::lock_guard lock(shared_->mutex);
    shared_->in_use = std::move(in_use);
}

Awaitable<void> Repository::save_session(SessionRecord record, std::optional<fs::path> audio,
                                         std::uint64_t retention_limit, LockWait wait) const {
    if (!record.settings.history_enabled) co_return;
    // Redacted before the lock is requested, so a long redaction never holds it.
    auto redacted = history_record(record);
    auto op = [redacted = std::move(redacted), audio = std::move(audio), retention_limit, wait,
               in_use = shared_->audio_in_use()](database::Kept& history) {
        // Must stay a named local until the save ends. Its destructor restores the usual time-out
        // even when the save throws, so a brief wait does not leak into the next job on the same
        // connection.
        LockWaitFor waiting(history, wait);
        save_session_record(history, redacted, audio, retention_limit, true, in_use);
    };
    auto work = run_kept(std::move(op));
    co_await std::move(work);
}

Awaitable<std::vector<LabelRecord>> Repository::list() const {
    auto op = [](database::Kept& history) { return list_records(history); };
    auto work = run_kept(std::move(op));
    co_return co_await std::move(work);
}

Awaitable<std::optional<LabelRecord>> Repository::latest_eligible_dictation(std::optional<std::string> exclude) const {
    auto op = [exclude = std::move(exclude)](database::Kept& history) {
        // The store:: prefix is required: the member function of the same name hides the free one
        // here.
        return store::latest_eligible_dictation(history, exclude, name_skipped);
    };
    auto work = run_kept(std::move(op));
    co_return co_await std::move(work);
}

Awaitable<std::vector<LabelRecord>> Repository::recent_eligible_dictations(std::optional<std::string> exclude,
                                                                           std::size_t limit) const {
    auto op = [exclude = std::move(exclude), limit](database::Kept& history) {
        return store::recent_eligible_dictations(history, exclude, limit, name_skipped);
    };
    auto work = run_kept(std::move(op));
    co_return co_await std::move(work);
}

// A missing row, an unreadable row and a session that is not a copyable dictation all give the
// same empty answer.
Awaitable<std::optional<LabelRecord>> Repository::copyable_dictation(std::string id) const {
    auto op = [id = std::move(id)](database::Kept& history) -> std::optional<LabelRecord> {
        auto& db = history.connection();
        auto stmt = db.prepare("SELECT label,details FROM sessions WHERE id=?1");
        stmt.bind_text(1, id);
        if (!stmt.step()) return std::nullopt;
        // Only the decoding of the row is inside the try, so a failed prepare or step still
        // reaches the caller. Catching the decoding error here also keeps run_kept from discarding
        // a working connection over one bad row.
        std::optional<LabelRecord> label;
        try {
            label = database::read_session(stmt.text(0), stmt.text(1)).label;
        } catch (const Error& e) {
            // Unreadable everywhere: nothing to copy, as in the lists.
            name_skipped({id, e.what()});
            return std::nullopt;
        }
        if (label->is_copyable_dictation()) return label;
        return std::nullopt;
    };
    auto work = run_kept(std::move(op));
    co_return co_await std::move(work);
}

Awaitable<history::HistoryPage> Repository::page(history::HistoryQuery query) const {
    // Mutable because the closure moves the query out of its own capture, which allows it to run
    // once.
    auto op = [paths = paths_, query = std::move(query)]() mutable { return history::page(*paths, std::move(query)); };
    auto work = on_pool(std::move(op));
    co_return co_await std::move(work);
}

Awaitable<std::optional<Json>> Repository::detail_json(std::string id) const {
    auto op = [paths = paths_, id = std::move(id)]() -> std::optional<Json> {
        validate_id(id);
        std::optional<Json> value;
        {
            // The block ends the connection's life before the archive is looked at, so the file
            // check does not keep the database open.
            auto db = database::open(*paths);
            value = database::record(db, id);
        }
        if (!value) return std::nullopt;
        // The stored flag can only be lowered: true becomes false when the recording is gone from
        // the archive, while false or a missing key stays as it is. The row itself is not updated.
        if (auto it = value->find("audio_retained"); it != value->end() && *it == true) {
            *it = archived(*paths, id);
        }
        return value;
    };
    auto work = on_pool(std::move(op));
    co_return co_await std::move(work);
}

Awaitable<std::optional<SessionRecord>> Repository::detail(std::string id) const {
    auto op = [paths = paths_, id = std::move(id)]() -> std::optional<SessionRecord> {
        auto record = read_full_record(*paths, id);
        // The same correction as in detail_json, made on the typed record.
        if (record && record->audio_retained) record->audio_retained = archived(*paths, id);
        return record;
    };
    auto work = on_pool(std::move(op));
    co_return co_await std::move(work);
}

Awaitable<std::optional<LabelRecord>> Repository::set_bookmarked(std::string id, bool bookmarked) const {
    auto op = [id = std::move(id), bookmarked](database::Kept& history) {
        return update_bookmark(history, id, bookmarked, std::nullopt);
    };
    auto work = run_kept(std::move(op));
    co_return co_await std::move(work);
}

Awaitable<std::optional<LabelRecord>> Repository::bookmark_latest(std::string exclude,
                                                                  std::optional<std::string> comment) const {
    // Finding the latest dictation and bookmarking it happen in one locked job. As two jobs,
    // another save or removal could come between them and the bookmark would miss its target.
    auto op = [exclude = std::move(exclude), comment = std::move(comment)](database::Kept& history) -> std::optional<LabelRecord> {
            auto latest = store::latest_eligible_dictation(history, exclude, name_skipped);
            if (!latest) return std::nullopt;
            return bookmark_record_with_comment(history, latest->id, comment);
        };
    auto work = run_kept(std::move(op));
    co_return co_await std::move(work);
}

Awaitable<void> Repository::record_redelivery(std::string id, Json entry, LockWait wait) const {
    // The record is read, extended and written back under one hold of the lock. Otherwise two
    // redeliveries could start from the same list, and the later save would drop the earlier
    // entry.
    auto op = [id = std::move(id), entry = std::move(entry), wait](database::Kept& history) {
        LockWaitFor waiting(history, wait);
        auto record = read_full_record(history, id);
        if (!record) return;
        // Thrown as Error so the message reaches the caller; an exception of the JSON library
        // would come out of on_pool as "history worker stopped".
        if (!record->context.is_object()) throw Error("invalid session context");
        // Indexing a missing key inserts null, which the next line turns into an array: the first
        // redelivery gives [a], the second [a, b].
        Json& list = record->context["redeliveries"];
        if (list.is_null()) list = Json::array();
        if (!list.is_array()) throw Error("invalid redelivery history");
        list.push_back(entry);
        // No audio is passed, and no number of sessions can exceed this limit, so noting a
        // redelivery does not push older sessions out.
        save_record(history, *record, std::nullopt, std::numeric_limits<std::uint64_t>::max());
    };
    auto work = run_kept(std::move(op));
    co_await std::move(work);
}

Awaitable<void> Repository::finish_context(std::string id, Json collected_context) const {
    auto op = [id = std::move(id), context = std::move(collected_context)](database::Kept& history) {
        finish_collected_context(history, id, context);
    };
    auto work = run_kept(std::move(op));
    co_await std::move(work);
}

Awaitable<void> Repository::prune(std::uint64_t keep) const {
    // The in-use value is copied before the job queues for the lock, as in save_session.
    auto op = [keep, in_use = shared_->audio_in_use()](database::Kept& history) {
        prune_records(history, keep, in_use);
    };
    auto work = run_kept(std::move(op));
    co_await std::move(work);
}

Awaitable<void> Repository::remove(std::string id, LockWait wait) const {
    auto op = [id = std::move(id), wait](database::Kept& history) {
        LockWaitFor waiting(history, wait);
        delete_record(history, id);
    };
    auto work = run_kept(std::move(op));
    co_await std::move(work);
}

Awaitable<void> Repository::append_performance(PerformanceRecord record, LockWait wait) const {
    auto op = [record = std::move(record), wait](database::Kept& history) {
        LockWaitFor waiting(history, wait);
        append_performance_record(history, record);
    };
    auto work = run_kept(std::move(op));
    co_await std::move(work);
}

// The full list is built while the lock is held, so a large limit delays the jobs queued behind
// it.
Awaitable<std::vector<PerformanceRecord>> Repository::performance(std::uint64_t limit) const {
    auto op = [limit](database::Kept& history) { return list_performance_records(history, limit); };
    auto work = run_kept(std::move(op));
    co_return co_await std::move(work);
}

// Needs just the paths, yet runs as a locked job: a prune or remove queued on the same lock cannot
// delete the recording while it is being read. The whole file is returned in memory.
Awaitable<std::string> Repository::audio(std::string id) const {
    auto op = [id = std::move(id)](database::Kept& history) {
        return read_private_file(audio_path(history.paths(), id));
    };
    auto work = run_kept(std::move(op));
    co_return co_await std::move(work);
}

}  // namespace kivo::store::repository
