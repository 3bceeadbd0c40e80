#pragma once
// history.sqlite3: schema creation, the split of a session record into index
// columns, label and details documents, and its reassembly.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/paths.hpp"
#include "core/json.hpp"
#include "store/layout.hpp"
#include "store/sqlite.hpp"

namespace kivo::store::database {

inline constexpr const char* kFileName = "history.sqlite3";
inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr const char* kNewerVersion = "History database was created by a newer Kivo version";

// A failure of the history file as the user reads it: the file, the cause
// and the way out ("/home/u/.local/share/kivo/history.sqlite3 is damaged
// (database disk image is malformed); move it away to start with an empty
// history"). An error that already names the file is returned as it is.
Error history_error(const config::Paths& paths, const std::exception& error);
// Whether the failure is another program's hold on the file that outlasted
// the wait: its lock, or a restore that put a log beside the file and has
// not yet put the file that belongs with it.
bool is_locked(const std::exception& error);

// A session row that could not be read (written by another program, say):
// its id column as stored, and why.
struct UnreadableRow {
    std::string id;
    std::string error;
};

// One stored session that does not read: "Session <id> could not be read
// (<why>)". The file itself is sound; only this session is lost to Kivo.
class UnreadableSession : public Error {
public:
    using Error::Error;

protected:
    std::exception_ptr typed_copy() const override { return std::make_exception_ptr(*this); }
};

// A connection to a database of schema version 1, created (with the one-time
// legacy import) when new. The file is created with mode 0600, and an
// existing one is set to 0600 by the first open of a process that holds no
// other connection (a descriptor closed beside an open connection drops its
// locks).
//
// The file keeps a write-ahead log and connections sync at the "normal"
// level: a commit is one append to the log, synced only when the log is
// copied back into the file. A committed save then survives any crash of the
// process (the log is in the kernel's hands once the commit returns); only a
// crash of the whole system may take back the last commits, never corrupting
// the file. Syncing every commit ("full") cost the dictation road a few
// milliseconds to tens of milliseconds per save on a busy disk.
// `wait_ms` bounds the wait for a log beside the file that is not its own
// (sqlite::Connection::open).
sqlite::Connection open(const config::Paths& paths, int wait_ms = kBusyTimeoutMs);

// The history database of one long-lived user (the daemon's repository),
// opened at first use and kept open across operations. It is opened again
// when the file at its path is no longer the one it holds (removed or put
// back from elsewhere), and after a failed operation (`forget`), so what a
// later operation sees is what a fresh open would. One operation at a time.
class Kept {
public:
    explicit Kept(const config::Paths& paths) : paths_(paths) {}
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;

    const config::Paths& paths() const { return paths_; }
    sqlite::Connection& connection();
    void forget() { db_.reset(); }
    // A session this user saved. While the file is one a restore just put in
    // place, its log may still come; the sessions saved meanwhile are then
    // copied into the restored history once its log is in place.
    void note_saved(const std::string& id);
    // How long the connection's statements wait for another connection's
    // lock, from now on (kBusyTimeoutMs until told otherwise).
    void set_busy_timeout(int milliseconds);

private:
    // A session row as stored, every column as text or integer.
    using Row = std::vector<std::optional<std::string>>;

    const config::Paths& paths_;
    std::optional<sqlite::Connection> db_;
    int busy_timeout_ms_ = kBusyTimeoutMs;
    std::vector<std::string> saved_;  // since the restored file was opened
    std::vector<Row> carried_;        // read from it when its log was replaced
};

// The database one store operation works on: a user's kept connection, or,
// given only the paths, a connection opened for this operation alone.
// Operations take it by value, so either converts at the call.
class Handle {
public:
    Handle(const config::Paths& paths) : own_(std::in_place, paths), kept_(&*own_) {}  // NOLINT(google-explicit-constructor)
    Handle(Kept& kept) : kept_(&kept) {}  // NOLINT(google-explicit-constructor)
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    const config::Paths& paths() const { return kept_->paths(); }
    sqlite::Connection& connection() { return kept_->connection(); }
    Kept& kept() { return *kept_; }

private:
    std::optional<Kept> own_;
    Kept* kept_;
};

// Inserts or updates the row of `record` (a session record's JSON object).
// With `preserve`, a stored bookmark, comment and finished context status
// survive. Runs inside the caller's transaction.
void put(sqlite::Connection& db, Json record, bool preserve);

std::optional<layout::LabelRecord> label(sqlite::Connection& db, std::string_view id);
bool exists(sqlite::Connection& db, std::string_view id);
// The full record of the row, as read_session reads it; a row that does not
// read throws UnreadableSession.
std::optional<Json> record(sqlite::Connection& db, std::string_view id);

// One stored session as every view of the history reads it. A row reads when
// its label reads as a label record with a valid id and its label and details
// together read as a session record; a row that does not is unreadable in
// every view alike (named in the list, its detail refused, left out of the
// export and of the dictations offered again). Throws kivo::Error with why.
struct StoredSession {
    layout::LabelRecord label;
    Json full;
};
StoredSession read_session(std::string_view label_text, std::string_view details_text);

// The full record from the stored label and details texts.
Json merge(std::string_view label_text, std::string_view details_text);

// Imports the legacy file-based history of `data_dir`; returns the number of
// session files skipped.
std::uint64_t import_files(sqlite::Connection& db, const std::filesystem::path& data_dir);

}  // namespace kivo::store::database
