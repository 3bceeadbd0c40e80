#include "store/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <utility>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/log.hpp"
#include "core/private_file.hpp"
#include "core/unicode.hpp"
#include "store/fields.hpp"
#include "store/session_record.hpp"
#include "store/store.hpp"

namespace kivo::store::database {

namespace {

constexpr const char* kSchema =
    "CREATE TABLE sessions (\n"
    "                id TEXT PRIMARY KEY, created_at TEXT NOT NULL, mode TEXT NOT NULL,\n"
    "                status TEXT NOT NULL, bookmarked INTEGER NOT NULL,\n"
    "                provider TEXT NOT NULL, has_error INTEGER NOT NULL,\n"
    "                search TEXT NOT NULL, comment_search TEXT NOT NULL,\n"
    "                label TEXT NOT NULL, details TEXT NOT NULL\n"
    "            );\n"
    "            CREATE INDEX sessions_created ON sessions(created_at DESC,id DESC);\n"
    "            CREATE INDEX sessions_bookmarked ON sessions(bookmarked,created_at DESC,id DESC);\n"
    "            CREATE TABLE performance(sequence INTEGER PRIMARY KEY,payload TEXT NOT NULL);\n"
    "            CREATE TABLE metadata(key TEXT PRIMARY KEY,value INTEGER NOT NULL);\n"
    "            CREATE TABLE legacy_import_skips(id TEXT PRIMARY KEY);";

// Every column a history filter tests, in page order: a filtered page scans
// this index instead of the table rows, which carry the large details
// document (over 10,000 sessions a text query's first page went from about
// 80 ms to about 12). Ascending, scanned backwards: sessions arrive oldest
// first, and a descending index takes each new one at its left edge, where
// page splits leave the pages half full (twice the pages to read for every
// filtered page). Added after the first release, so an older file gains it on
// open, and loses the descending index it replaces.
constexpr const char* kFilterIndex =
    "CREATE INDEX IF NOT EXISTS sessions_filter_ascending ON sessions(created_at,id,bookmarked,mode,provider,"
    "status,has_error,search,comment_search)";
constexpr const char* kReplacedFilterIndex = "DROP INDEX IF EXISTS sessions_filter";

constexpr const char* kUpsert =
    "INSERT INTO sessions(id,created_at,mode,status,bookmarked,provider,has_error,search,comment_search,label,details)\n"
    "        VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)\n"
    "        ON CONFLICT(id) DO UPDATE SET\n"
    "            created_at=excluded.created_at,mode=excluded.mode,status=excluded.status,\n"
    "            provider=excluded.provider,has_error=excluded.has_error,search=excluded.search,\n"
    "            bookmarked=CASE WHEN ?12 THEN sessions.bookmarked ELSE excluded.bookmarked END,\n"
    "            comment_search=CASE WHEN ?12 THEN sessions.comment_search ELSE excluded.comment_search END,\n"
    "            label=CASE WHEN ?12 THEN json_set(excluded.label,\n"
    "                '$.bookmarked',json(CASE sessions.bookmarked WHEN 1 THEN 'true' ELSE 'false' END),\n"
    "                '$.bookmark_comment',json_extract(sessions.label,'$.bookmark_comment'),\n"
    "                '$.context_status',CASE WHEN json_extract(excluded.label,'$.context_status')='collecting' "
    "AND json_extract(sessions.label,'$.context_status') IS NOT 'collecting'\n"
    "                    THEN json_extract(sessions.label,'$.context_status') ELSE "
    "json_extract(excluded.label,'$.context_status') END)\n"
    "                ELSE excluded.label END,\n"
    "            details=CASE WHEN ?12 AND json_extract(excluded.label,'$.context_status')='collecting' "
    "AND json_extract(sessions.label,'$.context_status') IS NOT 'collecting'\n"
    "                THEN json_set(excluded.details,'$.settings',json_extract(sessions.details,'$.settings'),"
    "'$.collected_context',json_extract(sessions.details,'$.collected_context'))\n"
    "                ELSE json_set(excluded.details,'$.settings',json_extract(sessions.details,'$.settings')) END";

// Creates the file private when missing (never truncating it). An existing
// file is tightened through a handle of its own only before the process's
// first connection: closing that handle while a connection is open would
// drop the connection's locks (sqlite::Connection::open). Meanwhile it is
// only checked; a file created now is no connection's yet.
void make_private_file(const std::filesystem::path& path, bool first) {
    UniqueFd fd = open_private_file(path, O_RDWR | O_CREAT | (first ? 0 : O_EXCL), 0600);
    if (!fd && !first && errno == EEXIST) {
        check_private_file(path);
        return;
    }
    if (!fd) throw system_error("could not open history database", errno);
    if (::fchmod(fd.get(), 0600) != 0) throw system_error("could not set history database permissions", errno);
}

constexpr const char* kLogTarget = "kivo::store::database";
constexpr std::size_t kMaxCarried = 1000;
constexpr const char* kRowColumns =
    "id,created_at,mode,status,bookmarked,provider,has_error,search,comment_search,label,details";
constexpr int kRowColumnCount = 11;

std::vector<std::vector<std::optional<std::string>>> read_rows(sqlite::Connection& db,
                                                               const std::vector<std::string>& ids) {
    std::vector<std::vector<std::optional<std::string>>> rows;
    sqlite::Transaction tx(db, sqlite::Transaction::Kind::Deferred);
    for (const auto& id : ids) {
        auto stmt = db.prepare(std::string("SELECT ") + kRowColumns + " FROM sessions WHERE id=?1");
        stmt.bind_text(1, id);
        if (!stmt.step()) continue;
        auto& row = rows.emplace_back();
        for (int i = 0; i < kRowColumnCount; ++i) {
            row.push_back(stmt.is_null(i) ? std::nullopt : std::optional(stmt.text(i)));
        }
    }
    return rows;
}

// The rows as they were, over whatever the history holds of them.
void write_rows(sqlite::Connection& db, const std::vector<std::vector<std::optional<std::string>>>& rows) {
    sqlite::Transaction tx(db, sqlite::Transaction::Kind::Immediate);
    for (const auto& row : rows) {
        auto stmt = db.prepare(std::string("INSERT OR REPLACE INTO sessions(") + kRowColumns +
                               ") VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)");
        for (int i = 0; i < kRowColumnCount; ++i) stmt.bind_optional_text(i + 1, row[static_cast<std::size_t>(i)]);
        stmt.run();
    }
    tx.commit();
}

std::string search_text(const layout::LabelRecord& label) {
    std::string text = label.raw_text.value_or("");
    text += '\n';
    text += label.corrected_text.value_or("");
    text += '\n';
    text += label.error.value_or("");
    return unicode::to_lower(text);
}

}  // namespace

sqlite::Connection open(const config::Paths& paths, int wait_ms) {
    config::ensure_private_dir(paths.data_dir);
    auto path = paths.data_dir / kFileName;
    auto db = sqlite::Connection::open(path, wait_ms, [&](bool first) { make_private_file(path, first); });
    if (wait_ms != kBusyTimeoutMs) db.set_busy_timeout(kBusyTimeoutMs);
    // The log mode is a property of the file: once set, every later open finds
    // it. When another process holds the file open in the older mode the
    // switch waits for the next open, and the database works as before.
    try {
        db.exec("PRAGMA journal_mode=WAL");
    } catch (const Error&) {
    }
    db.exec("PRAGMA synchronous=NORMAL");

    auto version = db.user_version();
    if (version == 1) {
        // A no-op once the index exists. When it cannot be built now (the
        // file is busy or read-only) paging only stays slower; the next open
        // tries again.
        try {
            db.exec(kFilterIndex);
            db.exec(kReplacedFilterIndex);
        } catch (const Error&) {
        }
        db.note_files();
        return db;
    }
    if (version != 0) throw Error(kNewerVersion);

    sqlite::Transaction tx(db, sqlite::Transaction::Kind::Immediate);
    // Another process may have created the schema while we waited for the lock.
    if (db.user_version() != 0) {
        tx.commit();
        db.note_files();
        return db;
    }
    db.exec(kSchema);
    db.exec(kFilterIndex);
    auto skipped = import_files(db, paths.data_dir);
    db.prepare("INSERT INTO metadata VALUES ('skipped_records',?1)")
        .bind_int(1, static_cast<std::int64_t>(skipped))
        .run();
    db.set_user_version(1);
    tx.commit();
    db.note_files();
    return db;
}

sqlite::Connection& Kept::connection() {
    if (db_ && !db_->files_replaced()) return *db_;
    if (db_ && !saved_.empty()) {
        // Read through the old pair, which this connection still holds.
        try {
            carried_ = read_rows(*db_, saved_);
        } catch (const Error& e) {
            log::warn(kLogTarget, "history_sessions_not_carried", {{"error", e.message()}, {"sessions", saved_}});
        }
    }
    saved_.clear();
    // Closed first: the close keeps the new file's log and removes only the
    // log it held, before the new file is opened and reads what is beside it.
    db_.reset();
    db_.emplace(open(paths_, busy_timeout_ms_));
    if (busy_timeout_ms_ != kBusyTimeoutMs) db_->set_busy_timeout(busy_timeout_ms_);
    auto carried = std::exchange(carried_, {});
    if (db_->adopted_log() && !carried.empty()) {
        std::vector<std::string> ids;
        for (const auto& row : carried) ids.push_back(row.front().value_or(""));
        try {
            write_rows(*db_, carried);
            log::info(kLogTarget, "history_sessions_carried_into_restore", {{"sessions", ids}});
        } catch (const Error& e) {
            log::error(kLogTarget, "history_sessions_not_carried", {{"error", e.message()}, {"sessions", ids}});
        }
    }
    return *db_;
}

void Kept::note_saved(const std::string& id) {
    if (!db_ || !db_->restored_file()) return;
    if (std::find(saved_.begin(), saved_.end(), id) != saved_.end()) return;
    // Past this many saves the log has been copied into the file and it no
    // longer waits for a log of its own.
    if (saved_.size() < kMaxCarried) saved_.push_back(id);
}

void Kept::set_busy_timeout(int milliseconds) {
    busy_timeout_ms_ = milliseconds;
    if (db_) db_->set_busy_timeout(milliseconds);
}

bool is_locked(const std::exception& error) {
    using Cause = sqlite::Failure::Cause;
    auto failure = find_error<sqlite::Failure>(error);
    return failure && (failure->cause() == Cause::Busy || failure->cause() == Cause::Unpaired);
}

Error history_error(const config::Paths& paths, const std::exception& error) {
    const std::string file = (paths.data_dir / kFileName).string();
    const std::string message = error.what();
    if (message.find(file) != std::string::npos || find_error<UnreadableSession>(error)) {
        if (const auto* e = dynamic_cast<const Error*>(&error)) return *e;
        return Error(message);
    }
    using Cause = sqlite::Failure::Cause;
    std::optional<std::pair<Cause, std::string>> known;
    if (auto failure = find_error<sqlite::Failure>(error)) known.emplace(failure->cause(), failure->message());
    // Kivo's own open of the file, before SQLite's: the system's cause.
    const auto* own = dynamic_cast<const Error*>(&error);
    if (own && !own->causes().empty() && message.starts_with("could not") &&
        message.find("history database") != std::string::npos) {
        known.emplace(Cause::CannotOpen, own->causes().back());
    }
    if (known) {
        const std::string cause = " (" + known->second + "); ";
        switch (known->first) {
            case Cause::Busy:
                return Error(file + " is locked by another program" + cause +
                             "close that program or end its open transaction");
            case Cause::Damaged:
                return Error(file + " is damaged" + cause + "move it away to start with an empty history");
            case Cause::CannotOpen:
                return Error(file + " cannot be opened" + cause + "it, " + file + "-wal and " + file +
                             "-shm must be plain files Kivo may read and write; move them away to start with an "
                             "empty history");
            case Cause::ReadOnly:
                return Error(file + " is not writable" + cause +
                             "give Kivo write permission on it and its folder");
            case Cause::Full:
                return Error(file + " could not be written" + cause + "free some disk space");
            case Cause::Unpaired:
                return Error(file + " is waiting for the rest of a restore" + cause +
                             "put back the history.sqlite3 that belongs with that -wal, or move the -wal away");
            case Cause::Other:
                return Error(file + " could not be used (" + known->second + ")");
        }
    }
    if (message == kNewerVersion) {
        return Error(file + ": " + kNewerVersion +
                     "; run that version, or move the file away to start with an empty history");
    }
    std::string cause = message;
    if (const auto* e = dynamic_cast<const Error*>(&error)) {
        for (const auto& c : e->causes()) cause += ": " + c;
    }
    return Error(file + " could not be used (" + cause + ")");
}

void put(sqlite::Connection& db, Json record, bool preserve) {
    auto id_member = record.find("id");
    if (id_member == record.end() || !id_member->is_string()) throw Error("missing session id");
    std::string id = id_member->get<std::string>();
    validate_id(id);

    Json backend = "soniox";
    if (auto s = record.find("settings"); s != record.end() && s->is_object()) {
        if (auto b = s->find("stt_backend"); b != s->end()) backend = *b;
    }
    record["stt_backend"] = backend;

    Json context_status = nullptr;
    if (auto c = record.find("collected_context"); c != record.end() && c->is_object()) {
        if (auto st = c->find("status"); st != c->end()) context_status = *st;
    }
    record["context_status"] = context_status;

    auto ctx = record.find("context");
    if (ctx == record.end()) {
        record["context"] = nullptr;
    } else {
        *ctx = filter_context(std::move(*ctx));
    }

    Json details = Json::object();
    for (const char* key : kDetailKeys) {
        auto it = record.find(key);
        if (it == record.end()) continue;
        details[key] = std::move(*it);
        record.erase(it);
    }

    auto label_record = layout::LabelRecord::from_json(record);
    bool has_error = label_record.error.has_value();

    db.prepare(kUpsert)
        .bind_text(1, id)
        .bind_text(2, label_record.created_at)
        .bind_text(3, protocol::to_string(label_record.mode))
        .bind_text(4, label_record.status)
        .bind_int(5, label_record.bookmarked ? 1 : 0)
        .bind_text(6, label_record.stt_backend)
        .bind_int(7, has_error ? 1 : 0)
        .bind_text(8, search_text(label_record))
        .bind_text(9, unicode::to_lower(label_record.bookmark_comment.value_or("")))
        .bind_text(10, dump_compact(record))
        .bind_text(11, dump_compact(details))
        .bind_int(12, preserve ? 1 : 0)
        .run();
}

std::optional<layout::LabelRecord> label(sqlite::Connection& db, std::string_view id) {
    auto stmt = db.prepare("SELECT label FROM sessions WHERE id=?1");
    stmt.bind_text(1, id);
    if (!stmt.step()) return std::nullopt;
    return layout::LabelRecord::from_text(stmt.text(0));
}

bool exists(sqlite::Connection& db, std::string_view id) {
    auto stmt = db.prepare("SELECT EXISTS(SELECT 1 FROM sessions WHERE id=?1)");
    stmt.bind_text(1, id);
    stmt.step();
    return stmt.integer(0) != 0;
}

std::optional<Json> record(sqlite::Connection& db, std::string_view id) {
    auto stmt = db.prepare("SELECT label,details FROM sessions WHERE id=?1");
    stmt.bind_text(1, id);
    if (!stmt.step()) return std::nullopt;
    try {
        return read_session(stmt.text(0), stmt.text(1)).full;
    } catch (const Error& e) {
        throw UnreadableSession("Session " + std::string(id) + " could not be read (" + e.message() + ")");
    }
}

StoredSession read_session(std::string_view label_text, std::string_view details_text) {
    StoredSession session{layout::LabelRecord::from_text(label_text), merge(label_text, details_text)};
    validate_id(session.label.id);
    SessionRecord::from_json(session.full);
    return session;
}

Json merge(std::string_view label_text, std::string_view details_text) {
    Json full = parse_json(label_text, DuplicateKeys::KeepLast);
    if (!full.is_object()) throw Error("invalid session record");
    Json details = parse_json(details_text, DuplicateKeys::KeepLast);
    if (!details.is_object()) {
        throw Error("invalid type: " + std::string(fields::kind_name(details)) + ", expected a map");
    }
    for (auto& [key, value] : details.items()) full[key] = std::move(value);
    full.erase("stt_backend");
    full.erase("context_status");
    return full;
}

}  // namespace kivo::store::database
