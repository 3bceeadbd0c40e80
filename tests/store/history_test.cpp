/*
 * Checks the paged history listing against real stores, each built in a fresh StoreHome through
 * save_record and read back through page. A HistoryQuery carries the limit, cursor, filters and
 * search text, and each returned page carries the cursors that lead to its neighbours, so the
 * walks feed one result's cursor into the next query. Records get fixed timestamps, which makes
 * the newest-first order and the positions predictable. Other tests cover the refusals of
 * validate, the JSON form of a page, rows whose label cannot be read, and the parsing of a URL
 * query.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "core/crypto.hpp"
#include "core/unicode.hpp"
#include "helpers.hpp"
#include "store/history.hpp"
#include "store/store.hpp"

namespace kivo::store::history {
namespace {

using namespace store::testing;

// Turns a count of seconds into a time after 10:00, so at(70) gives 10:01:10. The zero padding
// keeps text order equal to time order as long as second stays between 0 and 3599; from 6000 on
// the minutes would take three digits.
std::string at(int second) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "2026-03-01T10:%02d:%02d+00:00", second / 60, second % 60);
    return buf;
}

// Sessions s000 (oldest) .. s<n-1> (newest), one second apart.
void fill(const config::Paths& paths, int n) {
    // The id carries the same number as the time, so a position in the newest-first list can be
    // worked out: with n sessions, index k holds session n-1-k. Three padded digits keep the ids
    // in that order up to s999.
    for (int i = 0; i < n; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "s%03d", i);
        save_record(paths, make_record(id, at(i)), std::nullopt, 100000);
    }
}

// An absent cursor and an empty one are different inputs that both ask for the first page; the
// tests use the first to start a walk and get the second back as a previous_cursor.
HistoryQuery with_cursor(std::optional<std::string> cursor, std::uint64_t limit = 50,
                         std::optional<std::string> text = std::nullopt) {
    HistoryQuery q;
    q.limit = limit;
    q.cursor = std::move(cursor);
    q.q = std::move(text);
    return q;
}

// Without a filter the page is answered from the indexes; a search that every
// session matches takes the path that reads the rows. Both must walk alike.
TEST(HistoryPage, WalksOneHundredTwentySessionsFiftyAtATime) {
    // Both rounds must give the same numbers, so one set of expectations serves the two paths.
    // Each round builds its own home, because the deletion at its end would shift the positions of
    // the next one.
    for (std::optional<std::string> text : {std::optional<std::string>(), std::optional<std::string>("HELLO")}) {
        SCOPED_TRACE(text.value_or("(no search)"));
        StoreHome h;
        fill(h.paths, 120);
        auto query = [&](std::optional<std::string> cursor, std::uint64_t limit = 50) {
            return page(h.paths, with_cursor(std::move(cursor), limit, text));
        };

        auto first = query(std::nullopt);
        EXPECT_EQ(first.total, 120u);
        EXPECT_EQ(first.start, 0u);
        ASSERT_EQ(first.items.size(), 50u);
        EXPECT_EQ(first.items.front().id, "s119");
        EXPECT_FALSE(first.previous_cursor);
        // A next cursor names the last session of the page it came with, and the following page
        // starts just after it. Indexes 0 to 49 hold s119 down to s070, so the cursor holds s070
        // and the second page opens with s069.
        EXPECT_EQ(first.next_cursor, encode_cursor(at(70), "s070"));
        EXPECT_EQ(first.skipped_records, 0u);

        auto second = query(first.next_cursor);
        EXPECT_EQ(second.start, 50u);
        EXPECT_EQ(second.items.front().id, "s069");
        // The empty string says that the previous page is the first one, which has no session
        // before it to name. On the first page itself previous_cursor is absent, meaning there is
        // nothing to go back to.
        EXPECT_EQ(second.previous_cursor, "");
        EXPECT_EQ(second.next_cursor, encode_cursor(at(20), "s020"));

        auto third = query(second.next_cursor);
        EXPECT_EQ(third.start, 100u);
        EXPECT_EQ(third.items.size(), 20u);
        EXPECT_EQ(third.items.back().id, "s000");
        EXPECT_FALSE(third.next_cursor);
        // Going back from start 100 by 50 means a page that starts at 50, and its cursor names the
        // session just before that, at index 49: 119 - 49 = 70.
        EXPECT_EQ(third.previous_cursor, encode_cursor(at(70), "s070"));
        EXPECT_EQ(query(third.previous_cursor).start, 50u);

        // A different page size still follows the cursor.
        auto small = query(second.next_cursor, 30);
        EXPECT_EQ(small.start, 100u);
        // The step back uses the limit of the current query, not that of the query that made the
        // cursor: 100 - 30 = 70, so the cursor names index 69, which is s050.
        EXPECT_EQ(small.previous_cursor, encode_cursor(at(50), "s050"));
        EXPECT_EQ(query(small.previous_cursor, 30).start, 70u);

        // A cursor whose session is gone leads to the session after it.
        delete_record(h.paths, "s070");
        auto after_gone = query(encode_cursor(at(70), "s070"));
        EXPECT_EQ(after_gone.items.front().id, "s069");
    }
}

// Start, cursors and totals count matching sessions only, also when the
// cursor names a session that does not match.
TEST(HistoryPage, PagesThroughSearchMatchesOnly) {
    StoreHome h;
    std::vector<std::string> matches;  // newest first
    for (int i = 0; i < 120; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "s%03d", i);
        // Every third session matches, 40 of the 120: s117, s114 and so on down to s000. So
        // matches[k] is session 117 - 3k, and the capital N in the stored text also needs the
        // search to ignore case.
        bool match = i % 3 == 0;
        save_record(h.paths, make_record(id, at(i), match ? "a Needle here" : "hello"), std::nullopt, 100000);
        if (match) matches.insert(matches.begin(), id);
    }
    auto query = [&](std::optional<std::string> cursor) {
        return page(h.paths, with_cursor(std::move(cursor), 15, std::string("needle")));
    };
    auto first = query(std::nullopt);
    EXPECT_EQ(first.total, 40u);
    ASSERT_EQ(first.items.size(), 15u);
    EXPECT_EQ(first.items.front().id, matches[0]);
    auto second = query(first.next_cursor);
    EXPECT_EQ(second.start, 15u);
    EXPECT_EQ(second.previous_cursor, "");
    auto third = query(second.next_cursor);
    EXPECT_EQ(third.start, 30u);
    EXPECT_EQ(third.items.size(), 10u);
    EXPECT_EQ(third.items.back().id, "s000");
    EXPECT_FALSE(third.next_cursor);
    // The second page starts at match 15, so the cursor back to it names match 14, which is
    // session 117 - 42 = 75.
    EXPECT_EQ(third.previous_cursor, encode_cursor(at(75), matches[14]));

    // s100 does not match: the page starts at the next older match, s099.
    auto from_other = query(encode_cursor(at(100), "s100"));
    // Six matches are newer than s100, namely s117, s114, s111, s108, s105 and s102, so s099
    // stands at index 6.
    EXPECT_EQ(from_other.start, 6u);
    EXPECT_EQ(from_other.items.front().id, "s099");
}

TEST(HistoryPage, ValidationMessages) {
    struct Case {
        const char* name;
        HistoryQuery query;
        const char* message;
    };
    // Starts each case from a default query and changes just the fields under test, so an error
    // can come from nothing else. The lambda parameter is generic to spare each case from naming
    // the query type.
    auto q = [](auto set) {
        HistoryQuery query;
        set(query);
        return query;
    };
    // Several cases sit right at a limit: 100 passes and 101 fails, 29 February passes in a leap
    // year and 30 February does not. The 801 blanks show that the length check counts blanks that
    // a search would otherwise ignore. The order matters too, since the end of the test uses the
    // entry at index 1.
    const Case cases[] = {
        {"limit 0", q([](auto& x) { x.limit = 0; }), "Page size must be between 1 and 100"},
        {"limit 101", q([](auto& x) { x.limit = 101; }), "Page size must be between 1 and 100"},
        {"limit 100", q([](auto& x) { x.limit = 100; }), "(no error)"},
        {"801 blanks", q([](auto& x) { x.q = std::string(801, ' '); }), "Search is too long"},
        {"mode case", q([](auto& x) { x.mode = "Dictation"; }), "Invalid history filter"},
        {"outcome word", q([](auto& x) { x.outcome = "error"; }), "Invalid history filter"},
        {"long provider", q([](auto& x) { x.provider = std::string(65, 'p'); }), "Invalid history filter"},
        {"one-digit month", q([](auto& x) { x.from = "2026-3-01"; }), "Dates must use YYYY-MM-DD"},
        {"thirtieth of February", q([](auto& x) { x.from = "2024-02-30"; }), "Dates must use YYYY-MM-DD"},
        {"to without hyphens", q([](auto& x) { x.to = "20260301"; }), "Dates must use YYYY-MM-DD"},
        {"leap day", q([](auto& x) { x.from = "2024-02-29"; }), "(no error)"},
        {"reversed range", q([](auto& x) { x.from = "2026-03-01"; x.to = "2026-02-28"; }),
         "Start date must not follow end date"},
        {"empty cursor", q([](auto& x) { x.cursor = ""; }), "(no error)"},
        {"padded cursor", q([](auto& x) { x.cursor = encode_cursor(at(1), "ab") + "="; }), "Invalid history cursor"},
        {"long cursor", q([](auto& x) { x.cursor = std::string(1025, 'A'); }), "Invalid history cursor"},
        {"three strings", q([](auto& x) { x.cursor = base64url_encode(R"(["2026-03-01T10:00:00Z","a","b"])"); }),
         "Invalid history cursor"},
        {"blank in id", q([](auto& x) { x.cursor = encode_cursor(at(1), "a b"); }), "Invalid history cursor"},
        {"word for time", q([](auto& x) { x.cursor = encode_cursor("yesterday", "a"); }), "Invalid history cursor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // error_of yields "(no error)" when nothing is thrown, which lets accepted and refused
        // queries share one table.
        EXPECT_EQ(error_of([&] { c.query.validate(); }), c.message);
    }
    StoreHome h;
    // The listing validates its query itself, so a caller that skips validate still gets the
    // refusal. Index 1 is the limit of 101.
    EXPECT_EQ(error_of([&] { page(h.paths, cases[1].query); }), "Page size must be between 1 and 100");
}

TEST(HistoryPage, FiltersAndSearch) {
    StoreHome h;
    // Records start without raw text, so a search hit can come only from what the change function
    // puts in.
    auto save = [&](const char* id, const char* created, auto change) {
        auto r = make_record(id, created, std::nullopt);
        change(r);
        save_record(h.paths, r, std::nullopt, 1000);
    };
    save("held", "2026-03-01T23:59:59+00:00", [](SessionRecord& r) {
        r.status = "execution_held";
        r.corrected_text = "Deploy the KIVO release";
        r.bookmarked = true;
    });
    // Midnight at the start of 2 March is one second after "held", and together the two pin down
    // the end of the day in the date filter.
    save("failed", "2026-03-02T00:00:00+00:00", [](SessionRecord& r) { r.status = "failed"; });
    // An error that is present but empty still counts as an error, although the status of this
    // record is left as it was.
    save("empty-error", "2026-02-28T12:00:00+00:00", [](SessionRecord& r) { r.error = ""; });
    save("execution", "2026-03-01T00:00:00+00:00", [](SessionRecord& r) {
        r.status = "execution_error";
        r.mode = protocol::SessionMode::Execution;
        r.bookmark_comment = "Weekly NOTE";
    });
    save("interrupted", "2026-02-27T00:00:00+00:00", [](SessionRecord& r) { r.status = "interrupted"; });
    save("plain", "2026-02-26T00:00:00+00:00", [](SessionRecord& r) { r.raw_text = "nothing special"; });

    auto ids = [&](auto set) {
        HistoryQuery q;
        set(q);
        std::vector<std::string> out;
        for (const auto& item : page(h.paths, q).items) out.push_back(item.id);
        return out;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(ids([](auto& q) { q.outcome = "held"; }), V{"held"});
    // Errors are the statuses failed, execution_error and interrupted, plus a record that has an
    // error text. A held session is not among them. The list comes newest first, not in the order
    // of saving.
    EXPECT_EQ(ids([](auto& q) { q.outcome = "errors"; }), (V{"failed", "execution", "empty-error", "interrupted"}));
    EXPECT_EQ(ids([](auto& q) { q.mode = "execution"; }), V{"execution"});
    EXPECT_EQ(ids([](auto& q) { q.bookmarked = true; }), V{"held"});
    // Both bounds include their day: the first and the last second of 1 March are found, while
    // midnight of 2 March is not.
    EXPECT_EQ(ids([](auto& q) { q.from = "2026-03-01"; q.to = "2026-03-01"; }), (V{"held", "execution"}));
    // Blanks and tabs around the search are dropped and case is ignored; the blank between the
    // words still has to match.
    EXPECT_EQ(ids([](auto& q) { q.q = "  kivo Release \t"; }), V{"held"});
    EXPECT_EQ(ids([](auto& q) { q.q = "weekly note"; }), V{"execution"});
    // A search of blanks is empty once trimmed and filters nothing, so all six records come back.
    EXPECT_EQ(ids([](auto& q) { q.q = "   "; }).size(), 6u);
    EXPECT_EQ(ids([](auto& q) { q.provider = "other"; }), V{});
    // Filters narrow each other: four records are errors, and of these one has "note" in its
    // bookmark comment. That record has a comment without being bookmarked, so the search covers
    // comments whatever the flag says.
    EXPECT_EQ(ids([](auto& q) {
                  q.bookmarked = false;
                  q.outcome = "errors";
                  q.q = "note";
              }),
              V{"execution"});
}

// A search finds text in the raw text, corrected text, error and bookmark
// comment as if they were one text joined by line feeds: also across a joint.
TEST(HistoryPage, SearchSpansTheJoinedTexts) {
    StoreHome h;
    auto r = make_record("joined", "2026-03-01T00:00:00+00:00", "Alpha");
    r.corrected_text = "Beta";
    r.error = "disk FULL";
    r.bookmark_comment = "Retry later";
    save_record(h.paths, r, std::nullopt, 1000);
    // The second record matches none of the searches, so a total of 1 shows that the search really
    // filtered.
    save_record(h.paths, make_record("other", "2026-03-02T00:00:00+00:00", "unrelated"), std::nullopt, 1000);

    struct Case {
        const char* q;
        bool found;
    } cases[] = {
        {"alpha", true},          {"ALPHA\nbeta", true},       {"a\nbeta\ndisk", true}, {"full\nretry", true},
        {"alpha\nbeta\ndisk full\nretry later", true},          {"full\nlater", false},  {"beta\nretry", false},
        {"later\n", true},        {"\nretry", true},           {"alphabeta", false},    {"full retry", false},
    };
    // The joined text is "Alpha", "Beta", "disk FULL" and "Retry later" on four lines.
    // "full\nlater" fails because "Retry" stands between the two, and "full retry" fails because a
    // blank does not stand for a line feed.
    for (const auto& c : cases) {
        HistoryQuery q;
        q.q = c.q;
        auto found = page(h.paths, q);
        EXPECT_EQ(found.total, c.found ? 1u : 0u) << c.q;
        // The check for an empty list keeps items[0] valid when the total was wrong, since
        // EXPECT_EQ does not end the test.
        if (c.found && !found.items.empty()) { EXPECT_EQ(found.items[0].id, "joined") << c.q; }
    }
}

TEST(HistoryPage, SummariesAndPageJson) {
    StoreHome h;
    std::string long_text;
    // Alternates a one-byte and a two-byte character: 300 characters in 450 bytes. The cut at 200
    // characters keeps 300 bytes, so a cut that counted bytes would give a different preview.
    for (int i = 0; i < 300; ++i) long_text += (i % 2 ? "é" : "a");
    auto r = make_record("long", "2026-03-01T00:00:00+00:00", long_text);
    // An empty corrected text must not win over the raw text, or the preview would be empty.
    r.corrected_text = "";
    r.bookmark_comment = long_text;
    save_record(h.paths, r, std::nullopt, 100);
    save_record(h.paths, make_record("none", "2026-02-01T00:00:00+00:00", std::nullopt), std::nullopt, 100);

    auto p = page(h.paths, HistoryQuery{});
    ASSERT_EQ(p.items.size(), 2u);
    EXPECT_EQ(p.items[0].preview, unicode::truncate_scalars(long_text, 200));
    EXPECT_EQ(unicode::scalar_count(*p.items[0].bookmark_comment), 200u);
    EXPECT_EQ(p.items[1].preview, "Empty session");

    auto json = p.to_json();
    std::string keys;
    for (const auto& [key, value] : json.items()) keys += key + ",";
    // The order of the keys is part of the check. There is no unreadable_sessions key here,
    // because that one appears when a page has such rows.
    EXPECT_EQ(keys, "items,total,start,next_cursor,previous_cursor,skipped_records,");
    keys.clear();
    // The item at index 1 has no raw or corrected text, so this also shows that keys without a
    // value are still written.
    for (const auto& [key, value] : json["items"][1].items()) keys += key + ",";
    EXPECT_EQ(keys,
              "id,created_at,status,mode,preview,raw_text,corrected_text,bookmarked,bookmark_comment,duration_ms,"
              "stop_to_ready_ms,stt_backend,has_error,");
}

// Rows another program wrote that Kivo cannot read cost only themselves:
// each page lists the rest and names them, with why, and the walk goes on
// past them, with and without a filter.
TEST(HistoryPage, UnreadableLabelsAreNamedAndThePagesGoOn) {
    StoreHome h;
    fill(h.paths, 6);
    const auto& bad = unreadable_labels();
    // With pages of two the rows fall as s005 and s004, s003 and s002, s001 and s000, so each page
    // has one bad row. The first page ends on one, and the walk must go on from there.
    spoil_label(h.paths, "s004", bad[0].second);
    spoil_label(h.paths, "s003", bad[1].second);
    spoil_label(h.paths, "s001", bad[2].second);
    for (std::optional<std::string> text : {std::optional<std::string>(), std::optional<std::string>("hello")}) {
        SCOPED_TRACE(text.value_or("no filter"));
        std::vector<std::string> listed, unreadable;
        std::optional<std::string> cursor;
        int pages = 0;
        do {
            auto p = page(h.paths, with_cursor(cursor, 2, text));
            EXPECT_EQ(p.total, 6u);
            // Unreadable rows take up room on the page and count in the total; otherwise positions
            // would shift between pages.
            EXPECT_EQ(p.items.size() + p.unreadable.size(), 2u);
            for (const auto& item : p.items) listed.push_back(item.id);
            for (const auto& row : p.unreadable) {
                unreadable.push_back(row.id);
                EXPECT_FALSE(row.error.empty());
            }
            if (!p.unreadable.empty()) {
                auto json = p.to_json();
                ASSERT_TRUE(json.contains("unreadable_sessions"));
                EXPECT_EQ(json["unreadable_sessions"][0]["id"], p.unreadable[0].id);
                EXPECT_EQ(json["unreadable_sessions"][0]["error"], p.unreadable[0].error);
            }
            cursor = p.next_cursor;
        } while (cursor && ++pages < 10);
        EXPECT_EQ(listed, (std::vector<std::string>{"s005", "s002", "s000"}));
        EXPECT_EQ(unreadable, (std::vector<std::string>{"s004", "s003", "s001"}));
    }
}

TEST(HistoryQuery, ReadsTheUrlQuery) {
    // A plus sign becomes a blank and percent escapes are read as UTF-8 bytes, so %C3%B6 is one
    // letter. "cursor=" gives an empty cursor rather than none.
    auto q = HistoryQuery::from_query_string("limit=20&q=hello+w%C3%B6rld%21&bookmarked=false&mode=dictation&cursor=");
    EXPECT_EQ(q.limit, 20u);
    EXPECT_EQ(q.q, "hello wörld!");
    EXPECT_EQ(q.bookmarked, false);
    EXPECT_EQ(q.cursor, "");
    // A repeated key is refused even where each value alone would do, and so is an unknown key,
    // instead of being ignored.
    for (const char* bad : {"limit=1&limit=2", "page=2", "limit=-1", "limit=ten", "bookmarked=yes", "q=a&q=b"}) {
        EXPECT_EQ(error_of([&] { HistoryQuery::from_query_string(bad); }), "Invalid history query") << bad;
    }
}

}  // namespace
}  // namespace kivo::store::history
