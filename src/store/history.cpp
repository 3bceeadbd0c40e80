#include "store/history.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <variant>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/timefmt.hpp"
#include "core/unicode.hpp"
#include "store/database.hpp"
#include "store/layout.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace kivo::store::history {

namespace {

constexpr std::uint64_t kDefaultLimit = 50;
constexpr std::size_t kPreviewScalars = 200;
constexpr std::size_t kMaxCursorBytes = 1024;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;  // a stray '%' stays as it is
        }
    }
    return out;
}

[[noreturn]] void invalid_query() { throw Error("Invalid history query"); }

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool is_calendar_date(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    int year = std::stoi(std::string(s.substr(0, 4)));
    int month = std::stoi(std::string(s.substr(5, 2)));
    int day = std::stoi(std::string(s.substr(8, 2)));
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return false;
    int last = days[month - 1] + (month == 2 && is_leap(year) ? 1 : 0);
    return day <= last;
}

std::string preview_of(const layout::LabelRecord& label) {
    const std::string* source = nullptr;
    for (const auto* text : {&label.corrected_text, &label.raw_text, &label.error}) {
        if (*text && !(*text)->empty()) {
            source = &**text;
            break;
        }
    }
    static const std::string kEmpty = "Empty session";
    return unicode::truncate_scalars(source ? *source : kEmpty, kPreviewScalars);
}

HistorySummary summarize(layout::LabelRecord label) {
    HistorySummary s;
    s.preview = preview_of(label);
    s.id = std::move(label.id);
    s.created_at = std::move(label.created_at);
    s.status = std::move(label.status);
    s.mode = label.mode;
    s.raw_text = std::move(label.raw_text);
    s.corrected_text = std::move(label.corrected_text);
    s.bookmarked = label.bookmarked;
    if (label.bookmark_comment) s.bookmark_comment = unicode::truncate_scalars(*label.bookmark_comment, kPreviewScalars);
    s.duration_ms = label.duration_ms;
    s.stop_to_ready_ms = label.stop_to_ready_ms;
    s.stt_backend = std::move(label.stt_backend);
    s.has_error = label.error.has_value();
    return s;
}

// Whether `needle` occurs in search + "\n" + comment_search (all three
// lower-cased, valid UTF-8). SQLite's instr() over that concatenation built the
// joined text for every session and compared at each of its positions, which
// made a text query's scan of 10,000 sessions about twice as slow as any other
// filter's; find() on the two columns gives the same answer.
constexpr const char* kTextMatch = "kivo_text_match";

bool text_match(const std::string_view* a) noexcept {
    std::string_view search = a[0], comment = a[1], needle = a[2];
    if (search.find(needle) != std::string_view::npos || comment.find(needle) != std::string_view::npos) return true;
    // A match across the joint holds its line feed at some `k`.
    for (auto k = needle.find('\n'); k != std::string_view::npos; k = needle.find('\n', k + 1)) {
        if (search.ends_with(needle.substr(0, k)) && comment.starts_with(needle.substr(k + 1))) return true;
    }
    return false;
}

// The filter of a query: clause texts are fixed, values always bound.
struct Filter {
    std::string where = "1=1";
    std::vector<std::variant<std::int64_t, std::string>> params;
    // True once a clause tests a column that the two ordering indexes do not
    // hold (mode, provider, outcome, search): only the filter index, or each
    // session's large table row, answers it.
    bool reads_rows = false;

    void add(const char* clause, std::variant<std::int64_t, std::string> value, bool row_column = false) {
        reads_rows = reads_rows || row_column;
        params.push_back(std::move(value));
        where += " AND ";
        where += clause;
        where += " ?" + std::to_string(params.size());
    }
    std::string next_param() const { return '?' + std::to_string(params.size() + 1); }
    std::string param_after_next() const { return '?' + std::to_string(params.size() + 2); }

    void bind(sqlite::Statement& stmt) const {
        int i = 1;
        for (const auto& p : params) {
            if (auto* n = std::get_if<std::int64_t>(&p)) {
                stmt.bind_int(i++, *n);
            } else {
                stmt.bind_text(i++, std::get<std::string>(p));
            }
        }
    }
};

Filter build_filter(const HistoryQuery& q) {
    Filter f;
    if (q.bookmarked) f.add("bookmarked =", std::int64_t{*q.bookmarked ? 1 : 0});
    if (q.mode) f.add("mode =", *q.mode, true);
    if (q.provider) f.add("provider =", *q.provider, true);
    if (q.from) f.add("substr(created_at,1,10) >=", *q.from);
    if (q.to) f.add("substr(created_at,1,10) <=", *q.to);
    if (q.outcome) {
        f.reads_rows = true;
        f.where += *q.outcome == "errors"
                       ? " AND (has_error=1 OR instr(status,'error')>0 OR status IN ('failed','interrupted'))"
                       : " AND instr(status,'held')>0";
    }
    if (q.q) {
        std::string needle = unicode::to_lower(unicode::trim(*q.q));
        if (!needle.empty()) {
            f.reads_rows = true;
            f.params.emplace_back(std::move(needle));
            f.where += std::string(" AND ") + kTextMatch + "(search,comment_search,?" + std::to_string(f.params.size()) + ")";
        }
    }
    return f;
}

std::uint64_t count(sqlite::Connection& db, const std::string& sql, const Filter& f,
                    const std::optional<std::pair<std::string, std::string>>& after = std::nullopt) {
    auto stmt = db.prepare(sql);
    f.bind(stmt);
    if (after) {
        int n = static_cast<int>(f.params.size());
        stmt.bind_text(n + 1, after->first).bind_text(n + 2, after->second);
    }
    stmt.step();
    return static_cast<std::uint64_t>(stmt.integer(0));
}

}  // namespace

HistoryQuery HistoryQuery::from_query_string(std::string_view query) {
    HistoryQuery q;
    std::size_t pos = 0;
    while (pos <= query.size() && !query.empty()) {
        std::size_t amp = query.find('&', pos);
        std::string_view pair = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        pos = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
        if (pair.empty()) continue;
        std::size_t eq = pair.find('=');
        std::string key = form_decode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));

        auto set_text = [&](std::optional<std::string>& slot) {
            if (slot) invalid_query();
            slot = std::move(value);
        };
        if (key == "limit") {
            if (q.limit) invalid_query();
            std::uint64_t n = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (value.empty() || ec != std::errc() || end != value.data() + value.size()) invalid_query();
            q.limit = n;
        } else if (key == "bookmarked") {
            if (q.bookmarked || (value != "true" && value != "false")) invalid_query();
            q.bookmarked = value == "true";
        } else if (key == "cursor") {
            set_text(q.cursor);
        } else if (key == "q") {
            set_text(q.q);
        } else if (key == "mode") {
            set_text(q.mode);
        } else if (key == "outcome") {
            set_text(q.outcome);
        } else if (key == "provider") {
            set_text(q.provider);
        } else if (key == "from") {
            set_text(q.from);
        } else if (key == "to") {
            set_text(q.to);
        } else {
            invalid_query();
        }
    }
    return q;
}

void HistoryQuery::validate() const {
    if (limit && (*limit < 1 || *limit > 100)) throw Error("Page size must be between 1 and 100");
    if (q && q->size() > 800) throw Error("Search is too long");
    if (mode && *mode != "dictation" && *mode != "execution") throw Error("Invalid history filter");
    if (outcome && *outcome != "held" && *outcome != "errors") throw Error("Invalid history filter");
    if (provider && provider->size() > 64) throw Error("Invalid history filter");
    for (const auto* date : {&from, &to}) {
        if (*date && !is_calendar_date(**date)) throw Error("Dates must use YYYY-MM-DD");
    }
    if (from && to && *from > *to) throw Error("Start date must not follow end date");
    after();
}

std::optional<std::pair<std::string, std::string>> HistoryQuery::after() const {
    if (!cursor || cursor->empty()) return std::nullopt;
    const Error invalid("Invalid history cursor");
    if (cursor->size() > kMaxCursorBytes) throw invalid;
    auto bytes = base64url_decode(*cursor);
    if (!bytes) throw invalid;
    auto value = try_parse_json(*bytes, DuplicateKeys::KeepLast);
    if (!value || !value->is_array() || value->size() != 2 || !(*value)[0].is_string() || !(*value)[1].is_string()) {
        throw invalid;
    }
    auto created_at = (*value)[0].get<std::string>();
    auto id = (*value)[1].get<std::string>();
    if (!is_valid_id(id) || !parse_rfc3339(created_at)) throw invalid;
    return std::make_pair(std::move(created_at), std::move(id));
}

std::string encode_cursor(std::string_view created_at, std::string_view id) {
    return base64url_encode(dump_compact(Json::array({created_at, id})));
}

OrderedJson HistorySummary::to_json() const {
    auto opt = [](const auto& v) { return v ? OrderedJson(*v) : OrderedJson(); };
    OrderedJson o = OrderedJson::object();
    o["id"] = id;
    o["created_at"] = created_at;
    o["status"] = status;
    o["mode"] = std::string(protocol::to_string(mode));
    o["preview"] = preview;
    o["raw_text"] = opt(raw_text);
    o["corrected_text"] = opt(corrected_text);
    o["bookmarked"] = bookmarked;
    o["bookmark_comment"] = opt(bookmark_comment);
    o["duration_ms"] = duration_ms;
    o["stop_to_ready_ms"] = opt(stop_to_ready_ms);
    o["stt_backend"] = stt_backend;
    o["has_error"] = has_error;
    return o;
}

OrderedJson HistoryPage::to_json() const {
    auto opt = [](const auto& v) { return v ? OrderedJson(*v) : OrderedJson(); };
    OrderedJson o = OrderedJson::object();
    OrderedJson list = OrderedJson::array();
    for (const auto& item : items) list.push_back(item.to_json());
    o["items"] = std::move(list);
    o["total"] = total;
    o["start"] = start;
    o["next_cursor"] = opt(next_cursor);
    o["previous_cursor"] = opt(previous_cursor);
    o["skipped_records"] = skipped_records;
    if (!unreadable.empty()) {
        OrderedJson rows = OrderedJson::array();
        for (const auto& row : unreadable) rows.push_back(OrderedJson{{"id", row.id}, {"error", row.error}});
        o["unreadable_sessions"] = std::move(rows);
    }
    return o;
}

namespace {

using Key = std::pair<std::string, std::string>;

// The page's entry for a row of (id, label, created_at, details): a row that
// does not read (database::read_session, the rule of every view of a session)
// is named among the page's unreadable ones instead of failing the page.
// `last` becomes the row's place, where the next page starts either way.
void add_row(HistoryPage& page, const sqlite::Statement& row, std::optional<Key>& last) {
    last = Key{row.text(2), row.text(0)};
    try {
        page.items.push_back(summarize(database::read_session(row.text(1), row.text(3)).label));
    } catch (const Error& e) {
        page.unreadable.push_back({row.text(0), e.what()});
    }
}

// The cursor of the session `offset` places after the newest match.
std::string cursor_at_offset(sqlite::Connection& db, const Filter& f, std::uint64_t offset) {
    auto stmt = db.prepare("SELECT created_at,id FROM sessions WHERE " + f.where +
                           " ORDER BY created_at DESC,id DESC LIMIT 1 OFFSET " + f.next_param());
    f.bind(stmt);
    stmt.bind_int(static_cast<int>(f.params.size()) + 1, static_cast<std::int64_t>(offset));
    if (!stmt.step()) throw Error("query returned no rows");
    return encode_cursor(stmt.text(0), stmt.text(1));
}

// The statements of a page read at an offset. With filters that the two
// indexes answer alone (none, bookmark, dates) each count scans a covering
// index; on a first page the rows are the newest matches, found early.
std::optional<Key> fill_from_index(sqlite::Connection& db, const Filter& f, const std::optional<Key>& after,
                                   std::uint64_t size, HistoryPage& page) {
    const std::string& w = f.where;
    page.total = count(db, "SELECT count(*) FROM sessions WHERE " + w, f);
    if (after) {
        page.start = count(db,
                           "SELECT count(*) FROM sessions WHERE " + w + " AND (created_at,id)>=(" + f.next_param() +
                               "," + f.param_after_next() + ")",
                           f, after);
    }
    auto stmt = db.prepare("SELECT id,label,created_at,details FROM sessions WHERE " + w + " ORDER BY created_at DESC,id DESC LIMIT " +
                           f.next_param() + " OFFSET " + f.param_after_next());
    f.bind(stmt);
    int n = static_cast<int>(f.params.size());
    stmt.bind_int(n + 1, static_cast<std::int64_t>(size)).bind_int(n + 2, static_cast<std::int64_t>(page.start));
    std::optional<Key> last;
    while (stmt.step()) add_row(page, stmt, last);
    if (page.start > size) page.previous_cursor = cursor_at_offset(db, f, page.start - size - 1);
    return last;
}

// A filter on columns outside the ordering indexes (search, mode, provider,
// outcome). The statements above would make up to four passes over the
// matches (total, start, rows at an offset, previous cursor), each testing
// the filter on every session: a first page with a text query costs two full
// passes. Here one ordered scan of the filter index yields all four; only the
// page's labels are then read from the table. `source` names the filter index
// explicitly: without statistics the planner prefers the bookmark index for a
// bookmark filter and then reads each large table row to test the rest.
std::optional<Key> fill_in_one_pass(sqlite::Connection& db, const Filter& f, const std::string& source,
                                    const std::optional<Key>& after, std::uint64_t size, HistoryPage& page) {
    auto stmt = db.prepare("SELECT created_at,id,rowid FROM " + source + " WHERE " + f.where +
                           " ORDER BY created_at DESC,id DESC");
    f.bind(stmt);
    // Matches arrive newest first. Those up to the cursor only move the start;
    // the last size + 1 of them are kept, the oldest being the previous page's.
    std::deque<Key> before;
    std::vector<std::int64_t> rows;
    bool past_cursor = !after;
    while (stmt.step()) {
        ++page.total;
        if (!past_cursor) {
            // SQLite compares text byte by byte, as std::string does.
            Key key{stmt.text(0), stmt.text(1)};
            if (key >= *after) {
                ++page.start;
                before.push_back(std::move(key));
                if (before.size() > size + 1) before.pop_front();
                continue;
            }
            past_cursor = true;
        }
        if (rows.size() < size) rows.push_back(stmt.integer(2));
    }

    std::optional<Key> last;
    for (auto row : rows) {
        auto label = db.prepare("SELECT id,label,created_at,details FROM sessions WHERE rowid=?1");
        label.bind_int(1, row);
        if (!label.step()) throw Error("query returned no rows");
        add_row(page, label, last);
    }
    if (page.start > size) page.previous_cursor = encode_cursor(before.front().first, before.front().second);
    return last;
}

}  // namespace

HistoryPage page(const config::Paths& paths, HistoryQuery query) {
    query.validate();
    auto after = query.after();

    auto db = database::open(paths);
    db.define_predicate(kTextMatch, 3, text_match);
    // Read-only: one consistent view, never committed.
    sqlite::Transaction tx(db, sqlite::Transaction::Kind::Deferred);

    Filter f = build_filter(query);
    std::uint64_t size = query.limit.value_or(kDefaultLimit);
    HistoryPage page;
    std::optional<Key> last;
    if (f.reads_rows) {
        // The file may lack the filter index when it could not be built.
        auto has_index =
            db.prepare("SELECT 1 FROM sqlite_master WHERE type='index' AND name='sessions_filter_ascending'");
        std::string source = has_index.step() ? "sessions INDEXED BY sessions_filter_ascending" : "sessions";
        last = fill_in_one_pass(db, f, source, after, size, page);
    } else {
        last = fill_from_index(db, f, after, size, page);
    }

    if (last && page.start + page.items.size() + page.unreadable.size() < page.total) {
        page.next_cursor = encode_cursor(last->first, last->second);
    }
    if (page.start > 0 && page.start <= size) page.previous_cursor = std::string();

    auto meta = db.prepare("SELECT value FROM metadata WHERE key='skipped_records'");
    if (!meta.step()) throw Error("query returned no rows");
    page.skipped_records = static_cast<std::uint64_t>(meta.integer(0));
    return page;
}

}  // namespace kivo::store::history
