// One rule for a session row another program left unreadable, the same in
// every view of the history.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "helpers.hpp"
#include "store/history.hpp"
#include "store/store.hpp"

namespace kivo::store {
namespace unreadable_views {

using namespace testing;
using Ids = std::vector<std::string>;

struct Damage {
    const char* name;
    const char* column;
    const char* sql;  // the new value, over the stored one
};

Ids ids_of(const std::vector<layout::LabelRecord>& labels) {
    Ids out;
    for (const auto& l : labels) out.push_back(l.id);
    return out;
}

// Each damaged row (the newest dictation, its text holding "alpha" as the
// older good ones' does) in each view: listed and found by search only as
// unreadable, its detail refused as that row's, left out of the export and
// never offered as the newest or a recent dictation, with its id named.
TEST(UnreadableViews, ADamagedRowIsUnreadableInEveryView) {
    const std::vector<Damage> damages = {
        {"label not JSON", "label", "'{not json'"},
        {"label of another type", "label", "'[1]'"},
        {"a label member of the wrong type", "label", "json_set(label,'$.duration_ms','long')"},
        {"a label member the record needs missing", "label", "json_remove(label,'$.delivery')"},
        {"an id that is a number", "label", "json_set(label,'$.id',5)"},
        {"details not JSON", "details", "'{not json'"},
        {"details not an object", "details", "'[]'"},
        {"settings of the wrong type", "details", "json_set(details,'$.settings','none')"},
        {"settings missing", "details", "json_remove(details,'$.settings')"},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        StoreHome h;
        save_record(h.paths, make_record("good1", "2026-01-01T00:00:01+00:00", "alpha one"), std::nullopt, 100);
        save_record(h.paths, make_record("good2", "2026-01-01T00:00:02+00:00", "alpha two"), std::nullopt, 100);
        save_record(h.paths, make_record("bad", "2026-01-01T00:00:03+00:00", "alpha bad"), std::nullopt, 100);
        {
            auto db = database::open(h.paths);
            db.prepare(std::string("UPDATE sessions SET ") + damage.column + "=" + damage.sql + " WHERE id='bad'").run();
        }

        for (std::optional<std::string> search : {std::optional<std::string>(), std::optional<std::string>("alpha")}) {
            SCOPED_TRACE(search ? "search" : "list");
            history::HistoryQuery query;
            query.q = search;
            auto p = history::page(h.paths, query);
            Ids items;
            for (const auto& item : p.items) items.push_back(item.id);
            EXPECT_EQ(items, (Ids{"good2", "good1"}));
            ASSERT_EQ(p.unreadable.size(), 1u);
            EXPECT_EQ(p.unreadable[0].id, "bad");
        }

        {
            SCOPED_TRACE("detail");
            auto db = database::open(h.paths);
            auto why = error_of([&] { database::record(db, "bad"); });
            EXPECT_TRUE(why.starts_with("Session bad could not be read (")) << why;
            EXPECT_TRUE(database::record(db, "good1").has_value());
            EXPECT_EQ(error_of([&] { read_full_record(h.paths, "bad"); }), why);
        }

        std::vector<UnreadableRow> skipped;
        auto skip = [&](UnreadableRow row) { skipped.push_back(std::move(row)); };
        {
            SCOPED_TRACE("export");
            Ids exported;
            for (const auto& record : export_history(h.paths, skip)) exported.push_back(record["id"]);
            EXPECT_EQ(exported, (Ids{"good2", "good1"}));
            ASSERT_EQ(skipped.size(), 1u);
            EXPECT_EQ(skipped[0].id, "bad");
        }
        {
            SCOPED_TRACE("newest eligible");
            skipped.clear();
            auto newest = latest_eligible_dictation(h.paths, std::nullopt, skip);
            ASSERT_TRUE(newest.has_value());
            EXPECT_EQ(newest->id, "good2");
            ASSERT_EQ(skipped.size(), 1u);
            EXPECT_EQ(skipped[0].id, "bad");
        }
        {
            SCOPED_TRACE("recent eligible");
            skipped.clear();
            EXPECT_EQ(ids_of(recent_eligible_dictations(h.paths, std::nullopt, 5, skip)), (Ids{"good2", "good1"}));
            ASSERT_EQ(skipped.size(), 1u);
            EXPECT_EQ(skipped[0].id, "bad");
        }
    }
}

}  // namespace unreadable_views
}  // namespace kivo::store
