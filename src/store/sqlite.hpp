#pragma once
// The one thin wrapper over SQLite's C API. Values are always bound, never
// spliced into SQL. Errors throw kivo::Error with SQLite's own message.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "store/log_pairing.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kivo::store::sqlite {

// A failure SQLite reported: its own message, and what kind of failure its
// result code says it is (found again beneath wraps with find_error).
class Failure : public Error {
public:
    enum class Cause {
        Busy,        // another connection's lock outlasted the busy time-out
        Damaged,     // not a database, or a malformed one
        CannotOpen,  // the file, its folder, its -wal or -shm cannot be opened
        ReadOnly,    // opened, but not writable
        Full,        // the disk or the quota is full
        // the -wal beside the file is not its log (a restore half done):
        // Kivo waits for the file that belongs with it
        Unpaired,
        Other,
    };
    Failure(std::string message, int code);
    Failure(std::string message, int code, Cause cause);
    int code() const noexcept { return code_; }
    Cause cause() const noexcept { return cause_; }

protected:
    std::exception_ptr typed_copy() const override { return std::make_exception_ptr(*this); }

private:
    int code_;
    Cause cause_;
};

class Statement {
public:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    ~Statement();

    Statement& bind_text(int index, std::string_view text);
    Statement& bind_int(int index, std::int64_t value);
    Statement& bind_null(int index);
    Statement& bind_optional_text(int index, const std::optional<std::string>& text);

    // Advances; true while a row is available.
    bool step();
    // Runs a statement that returns no rows (or ignores them).
    void run();

    bool is_null(int column) const;
    std::string text(int column) const;
    std::int64_t integer(int column) const;

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

class Connection {
public:
    // SQLite locks its files with POSIX record locks, which belong to the
    // process: closing any descriptor of a database file drops every lock the
    // process's connections hold on it. Another process may then take the
    // file, copy the write-ahead log back and delete it while a connection
    // here goes on committing into the deleted log, where no one else reads
    // it and nothing outlives the process. `prepare` runs before SQLite opens
    // the file, while no other connection of the process opens; `first` is
    // true when none is open at all, the only time a descriptor of an
    // existing database file (or its -wal or -shm) may be opened and closed
    // outside SQLite.
    using Prepare = std::function<void(bool first)>;

    // Read-write, create, URI file names, no SQLite mutex (a connection never
    // leaves its thread), with the given busy time-out. A -wal beside the
    // file that is not the log Kivo's connections read with it (see
    // store/log_pairing.hpp) is waited out for as long as the busy time-out,
    // then refused with Cause::Unpaired; it is never read with the file.
    static Connection open(const std::filesystem::path& path, int busy_timeout_ms, const Prepare& prepare = {});

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&&) = delete;
    Connection(const Connection&) = delete;
    // When another file has taken the path meanwhile (a backup put back by
    // copying beside and renaming over), every name beside the path is that
    // file's: SQLite's close, which deletes the log and index of its last
    // connection by name, is told to keep them, and only the -wal and -shm
    // this connection had open (the same device and inode) are removed, so
    // that a log of the old file is never read into the new one. When
    // another log took the place of this one beside a file that a restore
    // just put there, this connection's log is not copied into the file
    // either: the log beside it is the rest of that restore.
    ~Connection();

    // Notes the files at the path that this connection has open: the
    // database and, once it has been read in WAL mode, its -wal and -shm.
    void note_files();
    // Whether the database or its log at the path is no longer a file this
    // connection noted (also when it is gone); false when nothing was noted.
    bool files_replaced() const;
    // Whether this connection paired the file with the log that completed a
    // restore whose file came first.
    bool adopted_log() const { return verdict_ == pairing::Verdict::Adopt; }
    // Whether the file was put in place of one Kivo had open, and its log
    // may still follow.
    bool restored_file() const { return restored_; }

    // Runs one or more statements without parameters.
    void exec(const char* sql);
    Statement prepare(std::string_view sql);
    bool in_transaction() const;
    std::int64_t user_version();
    // How long a statement waits for another connection's lock before it
    // fails with Cause::Busy.
    void set_busy_timeout(int milliseconds);

    // Makes `name` an SQL function of this connection: `arity` text arguments
    // (NULL reads as empty) answered by `test` as 1 or 0. Deterministic, so
    // SQLite may call it as often as it likes.
    using TextPredicate = bool (*)(const std::string_view* arguments) noexcept;
    void define_predicate(const char* name, int arity, TextPredicate test);
    void set_user_version(std::int64_t version);

private:
    using FileId = pairing::FileId;
    static std::optional<FileId> file_at(const std::string& path);

    Connection(sqlite3* db, std::string path);
    sqlite3* db_;
    std::string path_;
    bool noted_ = false;
    std::optional<FileId> main_, wal_, shm_;
    pairing::Verdict verdict_ = pairing::Verdict::Open;
    bool restored_ = false;
};

// "BEGIN IMMEDIATE" or "BEGIN DEFERRED" at construction; rolled back at
// destruction unless committed. A failing commit rolls back and throws.
class Transaction {
public:
    enum class Kind { Immediate, Deferred };
    Transaction(Connection& connection, Kind kind);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Connection& connection_;
    bool done_ = false;
};

// "file:" URI for a file-system path, with the characters that URIs reserve escaped.
std::string file_uri(const std::filesystem::path& path);

}  // namespace kivo::store::sqlite
