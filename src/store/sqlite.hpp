#pragma once
// The one thin wrapper over SQLite's C API. Values are always bound, never
// spliced into SQL. Errors throw kivo::Error with SQLite's own message.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace kivo::store::sqlite {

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
    // leaves its thread), with the given busy time-out.
    static Connection open(const std::filesystem::path& path, int busy_timeout_ms, const Prepare& prepare = {});

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&&) = delete;
    Connection(const Connection&) = delete;
    ~Connection();

    // Runs one or more statements without parameters.
    void exec(const char* sql);
    Statement prepare(std::string_view sql);
    bool in_transaction() const;
    std::int64_t user_version();

    // Makes `name` an SQL function of this connection: `arity` text arguments
    // (NULL reads as empty) answered by `test` as 1 or 0. Deterministic, so
    // SQLite may call it as often as it likes.
    using TextPredicate = bool (*)(const std::string_view* arguments) noexcept;
    void define_predicate(const char* name, int arity, TextPredicate test);
    void set_user_version(std::int64_t version);

private:
    explicit Connection(sqlite3* db);
    sqlite3* db_;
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
