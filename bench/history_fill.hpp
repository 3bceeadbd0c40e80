#pragma once
// A large stored history for the history benchmarks. Sessions carry the full
// default settings snapshot in their details, as real ones do, so the table
// has its real row size; 1% of them hold the word "zebra" and 2% are flagged.

#include <chrono>
#include <cstdio>
#include <iterator>
#include <string>

#include "config/paths.hpp"
#include "config/settings.hpp"
#include "core/timefmt.hpp"
#include "store/database.hpp"
#include "store/history.hpp"
#include "store/session_record.hpp"

namespace kivo::bench {

inline std::string history_session_id(int index) {
    char id[32];
    std::snprintf(id, sizeof id, "session-%07d", index);
    return id;
}

inline std::string history_created_at(int index) {
    auto start = parse_rfc3339("2025-01-01T00:00:00+00:00").value();
    return format_rfc3339(start + std::chrono::seconds(index * 37));
}

// The cursor of the session `index` (0 is the oldest).
inline std::string history_cursor(int index) {
    return store::history::encode_cursor(history_created_at(index), history_session_id(index));
}

inline void fill_history(const config::Paths& paths, int sessions) {
    static constexpr const char* kWords[] = {"meeting", "deploy",   "release", "coffee", "schedule", "invoice", "review",
                                             "merge",   "tomorrow", "client",  "budget", "draft",    "summary", "travel"};
    auto base = store::SessionRecord::create("x", config::Settings::defaults(),
                                             Json{{"action_target", {{"class", "kitty"}, {"title", "~"}}}});
    base.status = "output_attempted";
    base.delivery = "paste_attempted";
    base.duration_ms = 4200;
    Json templ = base.to_json();
    templ["settings"]["stt_backend"] = "soniox";

    auto db = store::database::open(paths);
    store::sqlite::Transaction tx(db, store::sqlite::Transaction::Kind::Immediate);
    for (int i = 0; i < sessions; ++i) {
        Json r = templ;
        r["id"] = history_session_id(i);
        r["created_at"] = history_created_at(i);
        std::string text;
        for (int w = 0; w < 24; ++w) {
            text += kWords[(i * 7 + w * 3) % std::size(kWords)];
            text += ' ';
        }
        if (i % 100 == 0) text += "zebra ";  // 1% of the sessions match the query
        r["raw_text"] = text;
        r["corrected_text"] = "Well, " + text + ".";
        r["bookmarked"] = i % 50 == 0;
        store::database::put(db, std::move(r), false);
    }
    tx.commit();
}

}  // namespace kivo::bench
