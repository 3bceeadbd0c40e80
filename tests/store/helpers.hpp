#pragma once
// Shared fixtures of the store tests.

#include <string>
#include <vector>

#include "config/paths.hpp"
#include "core/error.hpp"
#include "store/database.hpp"
#include "store/session_record.hpp"
#include "support/support.hpp"

namespace kivo::store::testing {

struct StoreHome {
    test::TempHome home;
    config::Paths paths{home.config_dir(), home.data_dir(), home.runtime_dir()};
};

inline SessionRecord make_record(const std::string& id, const std::string& created_at,
                                 std::optional<std::string> raw_text = "hello") {
    auto r = SessionRecord::create(id, config::Settings::defaults(), Json::object());
    r.created_at = created_at;
    r.raw_text = std::move(raw_text);
    r.status = "output_attempted";
    return r;
}

inline std::string error_of(const std::function<void()>& f) { return kivo::test::message_of(f); }

// One value of one row, as text (NULL as "NULL").
inline std::string column(const config::Paths& paths, const std::string& sql, const std::string& id) {
    auto db = database::open(paths);
    auto stmt = db.prepare(sql);
    stmt.bind_text(1, id);
    if (!stmt.step()) return "(no row)";
    return stmt.is_null(0) ? "NULL" : stmt.text(0);
}

// The first column of every row of `sql`, as text.
inline std::vector<std::string> column_texts(const config::Paths& paths, const std::string& sql) {
    auto db = database::open(paths);
    auto stmt = db.prepare(sql);
    std::vector<std::string> out;
    while (stmt.step()) out.push_back(stmt.text(0));
    return out;
}

// Rows as another program may leave them, Kivo unable to read their label:
// not JSON, nested far too deep, an id of the wrong type.
inline const std::vector<std::pair<std::string, std::string>>& unreadable_labels() {
    static const std::vector<std::pair<std::string, std::string>> labels = {
        {"not JSON", "'{not json'"},
        {"nested 200,000 deep", "printf('%.*c%.*c', 200000, '[', 200000, ']')"},
        {"an id that is a number", "json_set(label,'$.id',5)"},
    };
    return labels;
}

// Makes the label of `id` unreadable the way `sql` (an SQL expression over
// the stored label) does.
inline void spoil_label(const config::Paths& paths, const std::string& id, const std::string& sql) {
    auto db = database::open(paths);
    db.prepare("UPDATE sessions SET label=" + sql + " WHERE id=?1").bind_text(1, id).run();
}

inline std::int64_t count_rows(const config::Paths& paths) {
    auto db = database::open(paths);
    auto stmt = db.prepare("SELECT count(*) FROM sessions");
    stmt.step();
    return stmt.integer(0);
}

}  // namespace kivo::store::testing
