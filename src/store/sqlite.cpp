#include "store/sqlite.hpp"

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <utility>

#include "core/error.hpp"

namespace kivo::store::sqlite {

namespace {
[[noreturn]] void fail(sqlite3* db) { throw Error(db ? sqlite3_errmsg(db) : "out of memory"); }

constexpr int kMaxPredicateArity = 4;

void call_predicate(sqlite3_context* context, int count, sqlite3_value** values) {
    auto test = *static_cast<Connection::TextPredicate*>(sqlite3_user_data(context));
    std::array<std::string_view, kMaxPredicateArity> arguments;
    for (int i = 0; i < count; ++i) {
        auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[i]));
        int bytes = sqlite3_value_bytes(values[i]);
        if (text) arguments[i] = std::string_view(text, static_cast<std::size_t>(bytes));
    }
    sqlite3_result_int(context, test(arguments.data()) ? 1 : 0);
}

void delete_predicate(void* test) { delete static_cast<Connection::TextPredicate*>(test); }

// Held while a connection opens; counts the connections of the process,
// lowered only once SQLite has closed a connection's files.
std::mutex opening;
std::atomic<std::size_t> open_connections{0};
}  // namespace

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement::~Statement() { sqlite3_finalize(stmt_); }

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

Statement& Statement::bind_optional_text(int index, const std::optional<std::string>& text) {
    return text ? bind_text(index, *text) : bind_null(index);
}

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
    std::lock_guard lock(opening);
    if (prepare) prepare(open_connections.load() == 0);
    sqlite3* db = nullptr;
    // The file is Kivo's own: a link put in its place is refused, also one
    // that appears after the caller checked the path.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                SQLITE_OPEN_NOFOLLOW;
    int rc = sqlite3_open_v2(file_uri(path).c_str(), &db, flags, nullptr);
    Connection connection(db);
    if (rc != SQLITE_OK) fail(db);
    sqlite3_extended_result_codes(db, 1);
    if (sqlite3_busy_timeout(db, busy_timeout_ms) != SQLITE_OK) fail(db);
    return connection;
}

Connection::Connection(sqlite3* db) : db_(db) {
    if (db_) ++open_connections;
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection::~Connection() {
    if (!db_) return;
    // A statement that outlives its connection keeps the connection's files
    // open until it is finalized: such a connection is never counted closed.
    bool lingering = sqlite3_next_stmt(db_, nullptr) != nullptr;
    sqlite3_close_v2(db_);
    if (!lingering) --open_connections;
}

void Connection::exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db_);
}

Statement Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        fail(db_);
    }
    return Statement(db_, stmt);
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Connection::define_predicate(const char* name, int arity, TextPredicate test) {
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

void Connection::set_user_version(std::int64_t version) {
    // PRAGMA takes no bound parameters; the value is an integer we formatted.
    exec(("PRAGMA user_version=" + std::to_string(version)).c_str());
}

Transaction::Transaction(Connection& connection, Kind kind) : connection_(connection) {
    connection_.exec(kind == Kind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
}

Transaction::~Transaction() {
    if (!done_ && connection_.in_transaction()) {
        try {
            connection_.exec("ROLLBACK");
        } catch (...) {
        }
    }
}

void Transaction::commit() {
    done_ = true;
    try {
        connection_.exec("COMMIT");
    } catch (...) {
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
