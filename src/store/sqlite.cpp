/*
 * Wraps SQLite's C interface in owning objects and watches that a database file is read only with
 * the write-ahead log that belongs to it. Connection::open waits until the log beside the path is
 * acceptable, runs the caller's prepare step and opens the file; note_files then records which
 * files the connection holds, and the destructor compares them with those at the path before it
 * closes. The connections of the process share the pairings map, guarded by `opening`, so what one
 * learns when it opens or closes steers the next open. Statements and transactions use the
 * connection's handle and should end before it does.
 */
#include "store/sqlite.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "core/error.hpp"
#include "core/log.hpp"

namespace kivo::store::sqlite {

namespace {
// Call this straight after the failing call: the message and code SQLite returns are those of the
// latest call on the handle. A null handle comes from an open that could not even allocate one, so
// there is nothing to ask.
[[noreturn]] void fail(sqlite3* db) {
    if (!db) throw Failure("out of memory", SQLITE_NOMEM);
    throw Failure(sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

Failure::Cause cause_of(int code) {
    // The low byte of an extended code is its primary code. SQLITE_BUSY_SNAPSHOT, for example, is
    // 517 = 2 * 256 + 5, and 517 & 0xff gives 5, SQLITE_BUSY.
    switch (code & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return Failure::Cause::Busy;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return Failure::Cause::Damaged;
        case SQLITE_CANTOPEN:
            return Failure::Cause::CannotOpen;
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return Failure::Cause::ReadOnly;
        case SQLITE_FULL:
            return Failure::Cause::Full;
        default:
            return Failure::Cause::Other;
    }
}

// Sizes the argument array in call_predicate; define_predicate refuses a larger arity, which keeps
// the index there in range.
constexpr int kMaxPredicateArity = 4;

// SQLite calls this from C code, which no exception may cross; TextPredicate is noexcept for that
// reason. The views point into SQLite's own values and are good only during the call.
void call_predicate(sqlite3_context* context, int count, sqlite3_value** values) {
    auto test = *static_cast<Connection::TextPredicate*>(sqlite3_user_data(context));
    std::array<std::string_view, kMaxPredicateArity> arguments;
    for (int i = 0; i < count; ++i) {
        // The text is fetched before its length, because the conversion to UTF-8 can change the
        // number of bytes. A NULL gives no pointer and leaves the view empty.
        auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[i]));
        int bytes = sqlite3_value_bytes(values[i]);
        if (text) arguments[i] = std::string_view(text, static_cast<std::size_t>(bytes));
    }
    sqlite3_result_int(context, test(arguments.data()) ? 1 : 0);
}

// SQLite calls this when the function is redefined or its connection closes, so the state lives as
// long as the SQL function does.
void delete_predicate(void* test) { delete static_cast<Connection::TextPredicate*>(test); }

// Held while a connection opens; counts the connections of the process,
// lowered only once SQLite has closed a connection's files.
std::mutex opening;
// Atomic because a closing connection lowers it without holding `opening`.
std::atomic<std::size_t> open_connections{0};

constexpr const char* kLogTarget = "kivo::store::database";
constexpr auto kPairingPoll = std::chrono::milliseconds(20);

// What the process's connections know of each database file, and the last
// refused log it told the log about. Guarded by `opening`.
struct Pairing {
    pairing::Known known;
    std::optional<pairing::FileId> told;
};
// Call with `opening` held. The key is the path's text, so two spellings of one path have separate
// entries.
std::map<std::string, Pairing>& pairings() {
    static std::map<std::string, Pairing> known;
    return known;
}

// lstat does not follow links, so a symbolic link counts as no file. `st` may be read only when an
// id is returned.
std::optional<pairing::FileId> regular_file(const std::string& path, struct stat& st) {
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return pairing::FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// Looks at names without opening them: closing a descriptor of a database file would drop the
// locks that the process holds on it. The modification time becomes one number of nanoseconds, so
// 2 s and 5 ns give 2000000005.
pairing::Beside files_beside(const std::string& path) {
    pairing::Beside now;
    struct stat st;
    if (auto id = regular_file(path, st)) {
        constexpr std::int64_t kNano = 1'000'000'000;
        now.main = pairing::MainFile{*id, static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNano + st.st_mtim.tv_nsec,
                                     static_cast<std::int64_t>(st.st_size)};
    }
    now.log = regular_file(path + "-wal", st);
    now.index = regular_file(path + "-shm", st);
    return now;
}

// Removes `name` when it is still the file `held`.
void remove_if_same(const std::string& name, const std::optional<pairing::FileId>& held) {
    struct stat st;
    auto now = regular_file(name, st);
    if (held && now && *now == *held) ::unlink(name.c_str());
}

// Waits, within `deadline`, until the log beside `path` may be read with it,
// clearing away the log and index of a file that was replaced. The verdict
// the open goes on with; a log still refused at the deadline fails.
pairing::Verdict await_pairing(std::unique_lock<std::mutex>& lock, const std::string& path,
                               std::chrono::steady_clock::time_point deadline) {
    bool cleared = false;
    while (true) {
        // Looked up afresh in each round, because other connections may change the entry while the
        // lock is released for the sleep below.
        auto found = pairings().find(path);
        std::optional<pairing::Known> known;
        if (found != pairings().end()) known = found->second.known;
        auto now = files_beside(path);
        auto verdict = pairing::decide(known, now);
        if (verdict == pairing::Verdict::RemoveStale) {
            // Clearing is tried once. If the same verdict comes back, the files are still in the
            // way, and failing here keeps the loop from going on for ever.
            if (cleared) {
                throw Failure("could not remove the log of the replaced " + path, SQLITE_CANTOPEN);
            }
            remove_if_same(path + "-wal", known->log);
            remove_if_same(path + "-shm", known->index);
            log::info(kLogTarget, "history_replaced_log_removed", {{"file", path}});
            cleared = true;
            continue;
        }
        if (verdict != pairing::Verdict::Refuse) return verdict;
        // One warning for each refused log: polling the same file again stays quiet, while a
        // different file at that name is reported anew.
        if (found->second.told != now.log) {
            found->second.told = now.log;
            log::warn(kLogTarget, "history_log_not_paired",
                      {{"file", path},
                       {"log", path + "-wal"},
                       {"seen", "a -wal that is not this file's log appeared beside it while Kivo had it open"},
                       {"action", "not read, copied or removed; waiting for the file that belongs with it"}});
        }
        // Tested after the verdict, so even a time-out of 0 gets one full look at the files.
        if (std::chrono::steady_clock::now() >= deadline) {
            throw Failure("the -wal beside it is not its log: it was put there while Kivo had the file open",
                          SQLITE_BUSY, Failure::Cause::Unpaired);
        }
        // Released during the sleep so that other connections can open, note their files and close
        // meanwhile.
        lock.unlock();
        std::this_thread::sleep_for(kPairingPoll);
        lock.lock();
    }
}

}  // namespace

Failure::Failure(std::string message, int code) : Error(std::move(message)), code_(code), cause_(cause_of(code)) {}

// For failures whose result code does not tell the cause, such as an unpaired log, which carries
// SQLITE_BUSY but is not a lock.
Failure::Failure(std::string message, int code, Cause cause) : Error(std::move(message)), code_(code), cause_(cause) {}

// The source is left with a null statement, which sqlite3_finalize ignores, so only the new owner
// finalizes it.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// SQLITE_TRANSIENT makes SQLite copy the bytes, so `text` need not outlive the call. Parameter
// indexes count from 1, the column indexes of the readers below from 0.
Statement& Statement::bind_text(int index, std::string_view text) {
    if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
        fail(db_);
    }
    return *this;
}

Statement& Statement::bind_int(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail(db_);
    return *this;
}

Statement& Statement::bind_null(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail(db_);
    return *this;
}

// An absent value is bound as SQL NULL, which the COALESCE calls in update_bookmark rely on to
// keep what is stored.
Statement& Statement::bind_optional_text(int index, const std::optional<std::string>& text) {
    return text ? bind_text(index, *text) : bind_null(index);
}

// Stop at false: a further step would run the finished statement again from its start. Errors
// throw, so false means that the statement completed.
bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_);
}

void Statement::run() {
    while (step()) {
    }
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

// Copies the bytes, because SQLite's pointer does not survive the next step. NULL reads as an
// empty string; is_null tells the two apart.
std::string Statement::text(int column) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    int n = sqlite3_column_bytes(stmt_, column);
    return p ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string file_uri(const std::filesystem::path& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "file:";
    for (unsigned char c : path.string()) {
        // Escapes byte by byte and leaves "/" and spaces alone. "#" is 0x23 and becomes "%23"; the
        // two UTF-8 bytes C3 A9 become "%C3%A9". The loop variable is unsigned so that bytes from
        // 0x80 up index `hex` correctly.
        if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7f) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

Connection Connection::open(const std::filesystem::path& path, int busy_timeout_ms, const Prepare& prepare) {
    // Set before the mutex is taken, so time spent waiting for another open counts against the
    // same limit. A negative time-out is treated as 0.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(busy_timeout_ms, 0));
    std::unique_lock lock(opening);
    auto verdict = await_pairing(lock, path.string(), deadline);
    // Runs after the pairing is settled and still under the lock, so no other open can raise the
    // count while `prepare` acts on its answer.
    if (prepare) prepare(open_connections.load() == 0);
    sqlite3* db = nullptr;
    // The file is Kivo's own: a link put in its place is refused, also one
    // that appears after the caller checked the path.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                SQLITE_OPEN_NOFOLLOW;
    int rc = sqlite3_open_v2(file_uri(path).c_str(), &db, flags, nullptr);
    // Takes ownership before the result is checked, because SQLite can hand back a handle even
    // when opening fails, and that handle must be closed too.
    Connection connection(db, path.string());
    if (rc != SQLITE_OK) fail(db);
    sqlite3_extended_result_codes(db, 1);
    if (sqlite3_busy_timeout(db, busy_timeout_ms) != SQLITE_OK) fail(db);
    connection.verdict_ = verdict;
    if (verdict == pairing::Verdict::Adopt) {
        log::info(kLogTarget, "history_log_paired", {{"file", path.string()}, {"log", path.string() + "-wal"}});
    }
    return connection;
}

// A null handle is not counted, which matches the early return in the destructor.
Connection::Connection(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {
    if (db_) ++open_connections;
}

// The source's handle becomes null, so its destructor returns at once: it neither closes the
// database nor lowers the count.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      path_(std::move(other.path_)),
      noted_(other.noted_),
      main_(other.main_),
      wal_(other.wal_),
      shm_(other.shm_),
      verdict_(other.verdict_),
      restored_(other.restored_) {}

// open can destroy a failed connection while it holds `opening`. That does not deadlock only
// because noted_ is still false then, and both places here that lock the mutex are reached only
// for noted connections.
Connection::~Connection() {
    if (!db_) return;
    // A statement that outlives its connection keeps the connection's files
    // open until it is finalized: such a connection is never counted closed.
    bool lingering = sqlite3_next_stmt(db_, nullptr) != nullptr;
    // Has to be asked before the close, since SQLite may delete the log and index by name while
    // closing.
    const bool replaced = files_replaced();
    if (replaced) {
        int keep = 1;
        sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
        std::lock_guard lock(opening);
        auto now = files_beside(path_);
        auto found = pairings().find(path_);
        bool other_log = now.log && wal_ && *now.log != *wal_;
        if (other_log && found != pairings().end() && pairing::awaits_its_log(found->second.known, now)) {
            // Closing would otherwise copy this connection's log into the database file. That is
            // held back only when the log at the path is a different one and the pairing state
            // still expects the restored file's log.
            sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        }
    }
    // With statements left over, this call succeeds but SQLite puts off the real close until they
    // are finalized. `lingering` therefore has to be read before it.
    sqlite3_close_v2(db_);
    if (!lingering) --open_connections;
    if (noted_) {
        std::lock_guard lock(opening);
        auto found = pairings().find(path_);
        if (found != pairings().end()) {
            // Looks at the files again after the close, so the next open is judged against what
            // the close left behind. main_ is set whenever noted_ is.
            found->second.known = pairing::after_close(found->second.known, *main_, wal_, files_beside(path_));
        }
    }
    if (!replaced) return;
    for (const auto& [suffix, held] : {std::pair{"-wal", wal_}, std::pair{"-shm", shm_}}) {
        auto name = path_ + suffix;
        auto now = file_at(name);
        if (held && now && now->device == held->device && now->inode == held->inode) ::unlink(name.c_str());
    }
}

std::optional<Connection::FileId> Connection::file_at(const std::string& path) {
    struct stat st;
    return regular_file(path, st);
}

void Connection::note_files() {
    // The first note stands. Noting again could take a replacement file for the one this
    // connection has open.
    if (noted_) return;
    std::lock_guard lock(opening);
    auto now = files_beside(path_);
    if (!now.main) throw system_error("could not open history database", errno ? errno : ENOENT);
    // SQLite opens the log and index once per connection and keeps them
    // open: the files at their names now are this connection's until it
    // closes (no other connection deletes them while this one reads).
    main_ = now.main->id;
    wal_ = now.log;
    shm_ = now.index;
    // The earlier knowledge is copied out before operator[] below creates an entry, so a first
    // open is passed on as unknown and not as an empty record.
    auto found = pairings().find(path_);
    std::optional<pairing::Known> known;
    if (found != pairings().end()) known = found->second.known;
    auto& entry = pairings()[path_];
    entry.known = pairing::after_open(known, now, verdict_);
    restored_ = entry.known.came_by_replacement;
    noted_ = true;
}

// Compares device and inode, so a new file renamed over the path counts as replaced even if its
// content is equal. A log is compared only if one was noted; the index is not compared.
bool Connection::files_replaced() const {
    if (!noted_) return false;
    auto same = [](const std::optional<FileId>& a, const std::optional<FileId>& b) {
        return a && b && a->device == b->device && a->inode == b->inode;
    };
    if (!same(main_, file_at(path_))) return true;
    return wal_ && !same(wal_, file_at(path_ + "-wal"));
}

void Connection::exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db_);
}

// The length is passed along, so `sql` needs no terminating zero. Only the first statement in the
// text is compiled; exec is the one that runs several.
Statement Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        fail(db_);
    }
    return Statement(db_, stmt);
}

// SQLite turns autocommit back on by itself when an error makes it roll back, so this tells
// whether there is still something to undo.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Connection::define_predicate(const char* name, int arity, TextPredicate test) {
    // SQLite reads an arity of -1 as any number of arguments, which would overrun the fixed array
    // in call_predicate.
    if (arity < 0 || arity > kMaxPredicateArity) throw Error("too many predicate arguments");
    // SQLite takes the state and frees it with delete_predicate, also when
    // the definition fails.
    auto* state = new TextPredicate(test);
    if (sqlite3_create_function_v2(db_, name, arity, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, state,
                                   call_predicate, nullptr, nullptr, delete_predicate) != SQLITE_OK) {
        fail(db_);
    }
}

std::int64_t Connection::user_version() {
    auto stmt = prepare("PRAGMA user_version");
    stmt.step();
    return stmt.integer(0);
}

// Replaces the time-out given to open; a value of 0 or less makes a locked statement fail at once.
void Connection::set_busy_timeout(int milliseconds) {
    if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) fail(db_);
}

void Connection::set_user_version(std::int64_t version) {
    // PRAGMA takes no bound parameters; the value is an integer we formatted.
    exec(("PRAGMA user_version=" + std::to_string(version)).c_str());
}

// Immediate takes the write lock now, so a busy database is reported here and not halfway through
// the work. Deferred waits until a statement needs a lock. If BEGIN throws, no object exists and
// no rollback follows.
Transaction::Transaction(Connection& connection, Kind kind) : connection_(connection) {
    connection_.exec(kind == Kind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

Transaction::~Transaction() {
    if (!done_ && connection_.in_transaction()) {
        // This may run while another exception unwinds the stack, so a failing rollback must not
        // throw out of the destructor.
        try {
            connection_.exec("ROLLBACK");
        } catch (...) {
        }
    }
}

void Transaction::commit() {
    // Set before COMMIT, because a failure is rolled back right here and the destructor has
    // nothing left to do.
    done_ = true;
    try {
        connection_.exec("COMMIT");
    } catch (...) {
        // A COMMIT refused as busy leaves the transaction open, so it is ended explicitly. The
        // final throw passes on the COMMIT error, not one from the rollback.
        if (connection_.in_transaction()) {
            try {
                connection_.exec("ROLLBACK");
            } catch (...) {
            }
        }
        throw;
    }
}

}  // namespace kivo::store::sqlite
