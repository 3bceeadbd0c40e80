// The history and dictionary routes over a real store and dictionary file:
// paging handed through, each route's own sentences, and the engine told of
// every dictionary change.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "route_rig.hpp"
#include "store/store.hpp"
#include "support/support.hpp"

namespace kivo::daemon::testing {
namespace {

namespace fs = std::filesystem;
namespace routes = daemon::http;

// Calls the route functions directly, with no web server in between, on a real store and
// dictionary file. Two rigs add short helpers to a common base: one starts with five stored
// sessions, the other counts the messages meant for the engine. A test calls a route through its
// rig, compares status and body, and then reads the list or the file again to see what was kept.
// Steps build on one another: a revision, cursor or tag from one reply is the input of the next
// call, so their order matters.
void seed(const config::Paths& paths, const std::string& id, const std::string& created_at) {
    auto record = store::SessionRecord::create(id, config::Settings::defaults(), Json::object());
    // A fixed time in place of the one set at creation, so that the order of the sessions does not
    // depend on when the test runs.
    record.created_at = created_at;
    // Each text contains its own ID, which gives the search test a phrase that fits exactly one
    // session.
    record.raw_text = "text of " + id;
    record.status = "output_attempted";
    store::save_session_record(paths, record, std::nullopt, 100, false);
}

struct HistoryRig : RouteRig {
    HistoryRig() {
        // Sessions s1 to s5 fall on 1 to 5 January 2026, so the newest is s5. The day is a zero
        // followed by the number, which gives a valid date only up to 9.
        for (int i = 1; i <= 5; ++i) seed(paths(), "s" + std::to_string(i), "2026-01-0" + std::to_string(i) + "T10:00:00+00:00");
    }
    // The query is passed as the raw text after the question mark, still encoded.
    web::Response list(const std::string& query) { return call(routes::history(app(), query)); }
    // The content type can be chosen because the route refuses a valid body under a wrong one.
    web::Response flag(const std::string& id, const std::string& body, const std::string& type = "application/json") {
        return call(routes::bookmark_put(app(), id, {{"content-type", type}}, body));
    }
};

TEST(HistoryRoutes, PagesAndTheirRefusals) {
    HistoryRig rig;
    auto first = rig.list("limit=2");
    ASSERT_EQ(first.status, 200u) << first.body;
    auto page = OrderedJson::parse(first.body);
    std::vector<std::string> keys;
    for (auto it = page.begin(); it != page.end(); ++it) keys.push_back(it.key());
    // The exact list in its exact order. It has no "unreadable_sessions": that key is expected
    // only when a session could not be read, as a later test shows.
    EXPECT_EQ(keys, (std::vector<std::string>{"items", "total", "start", "next_cursor", "previous_cursor",
                                              "skipped_records"}));
    EXPECT_EQ(page["items"][0]["id"], "s5");
    EXPECT_EQ(page["total"], 5);
    EXPECT_TRUE(page["previous_cursor"].is_null());
    // Has to stop the test when it fails, since the cursor is taken as a string in the next step.
    ASSERT_TRUE(page["next_cursor"].is_string());

    auto second = OrderedJson::parse(rig.list("limit=2&cursor=" + page["next_cursor"].get<std::string>()).body);
    // The start counts from zero. With two to a page, s5 and s4 come first, and the second page
    // starts at 2 with s3.
    EXPECT_EQ(second["start"], 2);
    // An empty cursor leads back to the first page, whereas null on the first page means that
    // there is none before it. The two must not be confused.
    EXPECT_EQ(second["previous_cursor"], "");
    EXPECT_EQ(second["items"][0]["id"], "s3");

    EXPECT_EQ(OrderedJson::parse(rig.list("q=text+of+s2").body)["total"], 1) << "+ is a space";
    // An empty query is valid and filters nothing; the page size used without a limit has room for
    // all five.
    EXPECT_EQ(OrderedJson::parse(rig.list("").body)["items"].size(), 5u);

    struct Case {
        std::string query;
        std::string error;  // empty: the query reader's plain text
    };
    // The first rows are queries that can be read but hold a value out of range: 0 and 101 lie
    // just outside 1 to 100, and 2026-1-1 lacks the padding zeros. The last four cannot be read at
    // all: an unknown name, a number that is none, a repeated name and a flag other than true or
    // false.
    for (const auto& c : std::vector<Case>{
             {"limit=0", "Page size must be between 1 and 100"},
             {"limit=101", "Page size must be between 1 and 100"},
             {"mode=chat", "Invalid history filter"},
             {"from=2026-1-1", "Dates must use YYYY-MM-DD"},
             {"from=2026-02-01&to=2026-01-01", "Start date must not follow end date"},
             {"cursor=nonsense", "Invalid history cursor"},
             {"foo=1", ""},
             {"limit=x", ""},
             {"limit=1&limit=2", ""},
             {"bookmarked=yes", ""},
         }) {
        SCOPED_TRACE(c.query);
        auto reply = rig.list(c.query);
        EXPECT_EQ(reply.status, 400u);
        // The form of the answer differs with the kind of refusal: plain text from the query
        // reader, a JSON object with "error" from the route.
        if (c.error.empty()) {
            EXPECT_EQ(*reply.header("content-type"), std::string(web::kPlainText));
            EXPECT_TRUE(reply.body.starts_with("Failed to deserialize query string")) << reply.body;
        } else {
            EXPECT_EQ(reply.body, Json({{"error", c.error}}).dump());
        }
    }
}

// Follows the routes for a single session. An ID of a form that is not allowed gives 400, and a
// well-formed one that is not stored gives 404.
TEST(HistoryRoutes, DetailFlagAudioAndTimings) {
    HistoryRig rig;
    auto detail = rig.call(routes::history_detail(rig.app(), "s2"));
    ASSERT_EQ(detail.status, 200u);
    auto document = body_of(detail);
    EXPECT_EQ(document["id"], "s2");
    // No audio file has been written yet; that happens further down.
    EXPECT_EQ(document["audio_retained"], false);
    auto invalid = rig.call(routes::history_detail(rig.app(), "a.b"));
    EXPECT_EQ(invalid.status, 400u);
    EXPECT_EQ(invalid.body, R"({"error":"Invalid session id"})");
    auto gone = rig.call(routes::history_detail(rig.app(), "nothing"));
    EXPECT_EQ(gone.status, 404u);
    EXPECT_EQ(gone.body, R"({"error":"Session no longer retained"})");

    // Setting the flag twice must give the same answer both times, and the count after the loop
    // shows that the session is still listed once.
    for (int round = 0; round < 2; ++round) {
        auto flagged = rig.flag("s2", R"({"bookmarked":true})");
        EXPECT_EQ(flagged.status, 200u);
        EXPECT_EQ(flagged.body, R"({"bookmarked":true,"id":"s2"})");
    }
    EXPECT_EQ(OrderedJson::parse(rig.list("bookmarked=true").body)["total"], 1);
    // Whatever is wrong with the request, the route gives one status and one sentence: an extra
    // key, the content type, a value that is no boolean, a repeated key, broken or empty JSON, or
    // an array. The browser action route, by contrast, tells such cases apart.
    for (const auto& [body, type] : std::vector<std::pair<std::string, std::string>>{
             {R"({"bookmarked":true,"comment":"x"})", "application/json"},
             {R"({"bookmarked":true})", "text/plain"},
             {R"({"bookmarked":"yes"})", "application/json"},
             {R"({"bookmarked":true,"bookmarked":false})", "application/json"},
             {"{", "application/json"},
             {"", "application/json"},
             {"[true]", "application/json"},
         }) {
        SCOPED_TRACE(body + " as " + type);
        auto reply = rig.flag("s1", body, type);
        EXPECT_EQ(reply.status, 400u);
        EXPECT_EQ(reply.body, R"({"error":"Invalid bookmark request"})");
    }
    auto unknown = rig.flag("nothing", R"({"bookmarked":true})");
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(unknown.body, R"({"error":"Session not found"})");
    EXPECT_EQ(rig.flag("a.b", R"({"bookmarked":true})").body, R"({"error":"Invalid session id"})");
    EXPECT_EQ(OrderedJson::parse(rig.list("bookmarked=true").body)["total"], 1) << "refusals changed nothing";

    // Audio: the archive's bytes, nothing for a bad or missing one, and not
    // the session being recorded.
    const auto wav = rig.paths().data_dir / "archive" / "s3.wav";
    // Not a playable recording, which shows that the route hands out the bytes as they are and
    // takes the type from elsewhere.
    test::write_file(wav, "RIFF-bytes");
    auto audio = rig.call(routes::audio_get(rig.app(), "s3"));
    EXPECT_EQ(audio.status, 200u);
    EXPECT_EQ(audio.body, "RIFF-bytes");
    EXPECT_EQ(*audio.header("content-type"), "audio/wav");
    // A path that leads out of the archive is answered like a missing file, with 404 and no text,
    // and not with the 400 that the detail route gives for a bad ID.
    for (const char* id : {"../x", "s4", "nothing"}) {
        auto missing = rig.call(routes::audio_get(rig.app(), id));
        EXPECT_EQ(missing.status, 404u) << id;
        EXPECT_TRUE(missing.body.empty());
    }
    // Writes the state of a recording straight into the shared status, so no engine has to run.
    // The application is a parameter and not a capture: a parameter is kept in the coroutine
    // itself, a capture only in the temporary lambda object.
    rig.run([](App app) -> runtime::Awaitable<void> {
        auto status = co_await app.status->write();
        status->phase = protocol::Phase::Recording;
        status->session_id = "s3";
    }(rig.app()));
    auto capturing = rig.call(routes::audio_get(rig.app(), "s3"));
    // The file for s3 still exists and was served a moment ago, so the refusal comes from the
    // status alone.
    EXPECT_EQ(capturing.status, 409u);
    EXPECT_EQ(capturing.body, "Recording is still being captured");
    EXPECT_EQ(rig.call(routes::audio_get(rig.app(), "s2")).status, 404u) << "another session is looked up";

    auto timings = rig.call(routes::performance(rig.app()));
    EXPECT_EQ(timings.status, 200u);
    EXPECT_TRUE(body_of(timings).is_array());
}

// ---- dictionary

struct DictionaryRig : RouteRig {
    using RouteRig::RouteRig;
    // Creating and changing go through the same route function; the absent ID is what marks a new
    // entry.
    web::Response create(const Json& body) { return call(routes::dictionary_save(app(), std::nullopt, body)); }
    web::Response change(const std::string& id, const Json& body) { return call(routes::dictionary_save(app(), id, body)); }
    web::Response remove(const std::string& id, const Json& body) { return call(routes::dictionary_delete(app(), id, body)); }
    web::Response decide(const Json& body) { return call(routes::dictionary_decide(app(), body)); }
    // Counts what was sent since the last call, not since the start: the test below expects 1
    // after a creation and 1 again after a later change. An extra call in between would therefore
    // upset the next count. Each comparison adds 0 or 1.
    std::size_t notices() {
        std::size_t n = 0;
        for (auto& message : sent()) n += std::holds_alternative<envelope::DictionaryChanged>(message);
        return n;
    }
    fs::path file() const { return paths().data_dir / "auto-dictionary.json"; }
    // A file whose one entry is a pending suggestion.
    void suggest(const std::string& id) const {
        // Written directly to the file, past the routes, so no notice is sent and the revision
        // starts at a known 0.
        test::write_file(file(), Json{{"entries", Json::array({Json{{"id", id},
                                                                  {"revision", 0},
                                                                  {"term", "Hyprland"},
                                                                  {"original", "hyper land"},
                                                                  {"description", ""},
                                                                  {"status", "pending"},
                                                                  {"usage_score", 0},
                                                                  {"score_updated_at", 0},
                                                                  {"score_adjustment", 0}}})}}
                                   .dump());
    }
    // A fixed ID, so that a test can name the suggestion without reading it back.
    static constexpr const char* kSuggestion = "11111111-2222-4333-8444-555555555555";
};

TEST(DictionaryRoutes, AnUnchangedListAnswersNotModifiedToItsTag) {
    DictionaryRig rig;
    auto get = [&rig](web::Headers headers) { return rig.call(routes::dictionary_get(rig.app(), std::move(headers))); };
    auto first = get({});
    ASSERT_EQ(first.status, 200u) << first.body;
    const std::string* tag = web::find_header(first.headers, "etag");
    ASSERT_NE(tag, nullptr);
    // A copy, as the pointer refers to the headers of the first reply.
    const std::string held = *tag;
    // The tag starts with its quote and so has no weak mark in front. The quotes belong to it:
    // without the first one it no longer matches.
    EXPECT_EQ(held.front(), '"');

    auto same = get({{"if-none-match", held}});
    EXPECT_EQ(same.status, 304u);
    EXPECT_EQ(same.body, "");
    // The answer without a body repeats the tag, so the client can go on using it.
    ASSERT_NE(web::find_header(same.headers, "etag"), nullptr);
    EXPECT_EQ(*web::find_header(same.headers, "etag"), held);

    // Any change, or a tag from elsewhere, sends the whole list again.
    for (const std::string& other : {std::string("\"stale\""), held.substr(1), std::string("*")})
        EXPECT_EQ(get({{"if-none-match", other}}).status, 200u) << other;
    // Any saved change will do here; what matters is that the tag held so far goes out of date.
    ASSERT_EQ(rig.create(Json{{"term", "Kivo"}, {"status", "accepted"}}).status, 200u);
    auto changed = get({{"if-none-match", held}});
    ASSERT_EQ(changed.status, 200u);
    EXPECT_NE(*web::find_header(changed.headers, "etag"), held);
    bool listed = false;
    // Kept in a variable of its own. Looping over a part of a temporary document would read it
    // after it is gone.
    const auto document = body_of(changed);
    for (const auto& entry : document["entries"]) listed = listed || entry["term"] == "Kivo";
    EXPECT_TRUE(listed);
}

// Follows one entry through creation, change and deletion. Each successful change raises its
// revision by one, and a caller must name the revision it last saw.
TEST(DictionaryRoutes, RevisionsAndTheirConflicts) {
    DictionaryRig rig;
    auto listed = rig.call(routes::dictionary_get(rig.app(), {}));
    ASSERT_EQ(listed.status, 200u) << listed.body;
    // Reading creates the file when there is none, but this does not count as a change, so the
    // engine gets no notice.
    EXPECT_TRUE(fs::exists(rig.file())) << "the seed is written";
    EXPECT_EQ(rig.notices(), 0u);

    // The spaces around the term are removed, and the revision 7 sent along is ignored: a new
    // entry starts at 0.
    auto created = rig.create(Json{{"term", "  Kivo  "}, {"status", "accepted"}, {"revision", 7}});
    ASSERT_EQ(created.status, 200u) << created.body;
    auto entry = OrderedJson::parse(created.body);
    EXPECT_EQ(entry["revision"], 0);
    EXPECT_EQ(entry["term"], "Kivo");
    EXPECT_TRUE(entry.contains("score"));
    // OrderedJson is needed for this check, as it keeps the order of the reply.
    EXPECT_EQ(entry.begin().key(), "id");
    const std::string id = entry["id"];
    EXPECT_EQ(rig.notices(), 1u);

    // Names revision 0, which is current, and gets 1 back. The same 0 is then out of date for the
    // two calls that follow.
    auto changed = rig.change(id, Json{{"term", "Kivo"}, {"status", "accepted"}, {"revision", 0}, {"description", "app"}});
    ASSERT_EQ(changed.status, 200u) << changed.body;
    EXPECT_EQ(body_of(changed)["revision"], 1);

    auto stale = rig.change(id, Json{{"term", "Kivo"}, {"status", "accepted"}, {"revision", 0}});
    EXPECT_EQ(stale.status, 409u);
    EXPECT_EQ(stale.body, R"({"error":"Entry changed elsewhere. Refresh before saving"})");
    auto stale_delete = rig.remove(id, Json{{"revision", 0}});
    EXPECT_EQ(stale_delete.status, 409u);
    EXPECT_EQ(stale_delete.body, R"({"error":"Entry changed elsewhere. Refresh before deleting"})");
    EXPECT_EQ(rig.notices(), 1u) << "refusals tell the engine nothing";

    struct Case {
        Json body;
        unsigned status;
        std::string error;
    };
    // 422 means that the form of the body is wrong, such as a key the route does not take or a
    // missing status; only the status is checked there. 400 means a value is refused, with a
    // sentence of its own. "kivo" clashes with the stored "Kivo", so terms are compared without
    // regard to case, and 1000.5 lies just above the upper limit.
    for (const auto& c : std::vector<Case>{
             {Json{{"term", "x"}, {"status", "accepted"}, {"original", "y"}}, 422, ""},
             {Json{{"term", "x"}}, 422, ""},
             {Json{{"term", "   "}, {"status", "accepted"}}, 400, "Term must contain 1–120 characters on one line"},
             {Json{{"term", "a\nb"}, {"status", "accepted"}}, 400, "Term must contain 1–120 characters on one line"},
             {Json{{"term", "kivo"}, {"status", "accepted"}}, 400, "This term already exists in the dictionary"},
             {Json{{"term", "x"}, {"status", "maybe"}}, 400, "Invalid dictionary status"},
             {Json{{"term", "x"}, {"status", "accepted"}, {"score", 1000.5}}, 400, "Score must be between -1000 and 1000"},
         }) {
        SCOPED_TRACE(c.body.dump());
        auto reply = rig.create(c.body);
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (!c.error.empty()) {
            EXPECT_EQ(reply.body, Json({{"error", c.error}}).dump());
        }
    }
    EXPECT_EQ(rig.change("nothing", Json{{"term", "y"}, {"status", "accepted"}}).body,
              R"({"error":"Entry no longer exists"})");
    // The revision is right and only the extra key is wrong. The entry must survive this, or the
    // deletion that follows would find nothing.
    EXPECT_EQ(rig.remove(id, Json{{"revision", 1}, {"extra", 1}}).status, 422u);

    auto removed = rig.remove(id, Json{{"revision", 1}});
    EXPECT_EQ(removed.status, 200u);
    EXPECT_EQ(removed.body, R"({"ok":true})");
    // One notice for the deletion and none for the refused requests since the last count.
    EXPECT_EQ(rig.notices(), 1u);
}

TEST(DictionaryRoutes, DecisionsOnSuggestions) {
    DictionaryRig rig;
    const std::string id = DictionaryRig::kSuggestion;
    rig.suggest(id);
    // The suggestion is still pending, so the refusal is about the action's name. It must leave
    // the entry undecided for the next step.
    EXPECT_EQ(rig.decide(Json{{"id", id}, {"action", "describe"}}).body, R"({"error":"Unknown dictionary action"})");
    auto accepted = rig.decide(Json{{"id", id}, {"action", "accept"}});
    EXPECT_EQ(accepted.status, 200u);
    EXPECT_EQ(accepted.body, R"({"ok":true})");
    // A decision is final: the second identical request is refused and does not quietly succeed.
    auto again = rig.decide(Json{{"id", id}, {"action", "accept"}});
    EXPECT_EQ(again.status, 400u);
    EXPECT_EQ(again.body, R"({"error":"Suggestion has already been reviewed"})");
    EXPECT_EQ(rig.decide(Json{{"id", "other"}, {"action", "accept"}}).body, R"({"error":"Suggestion no longer exists"})");
    EXPECT_EQ(rig.decide(Json{{"id", id}}).status, 422u);
    // Five decisions were sent and one took effect, so the engine hears of one change.
    EXPECT_EQ(rig.notices(), 1u);
    auto list = body_of(rig.call(routes::dictionary_get(rig.app(), {})));
    EXPECT_EQ(list["entries"][0]["status"], "accepted");
    // Accepting counts as a change and raises the revision from the 0 in the file.
    EXPECT_EQ(list["entries"][0]["revision"], 1);
}

// The live status shows the first pending suggestion; the engine, told of
// every change, drops it once it is decided.
TEST(DictionaryRoutes, ADecidedSuggestionLeavesTheStatus) {
    // This rig runs the real engine, because the status is what the engine makes of the
    // dictionary.
    DictionaryRig rig(engine::run);
    // The engine's first read writes the seed when there is no file: the
    // suggestion is written after it, or the seed could replace it.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(rig.file()); }));
    rig.suggest(DictionaryRig::kSuggestion);
    // Takes a fresh snapshot at each call, so it can serve as the condition of a wait.
    auto shown = [&] { return rig.run(status_snapshot(rig.app())).dictionary_suggestion; };
    // The engine waits a bounded time for the dictionary; on a loaded machine
    // a refresh may give up and leave the notice as it was until the next
    // change, so the wait tells the engine of a change again now and then.
    auto told_until = [&](const std::function<bool()>& done) {
        // At most 40 waits of half a second, about 20 seconds in all, with a new notice after each
        // one that ran out.
        for (int i = 0; i < 40; ++i) {
            if (test::eventually(done, std::chrono::milliseconds(500))) return true;
            rig.run(routes::tell_dictionary_changed(rig.app()));
        }
        return false;
    };
    // The suggestion was written to the file behind the engine's back. Saving another term through
    // the route is what makes it read the file again.
    ASSERT_EQ(rig.create(Json{{"term", "Kivo"}, {"status", "accepted"}}).status, 200u);
    std::optional<Json> suggestion;
    // The assignment keeps the snapshot that ended the wait, so the ID is checked on that same
    // value.
    ASSERT_TRUE(told_until([&] {
        suggestion = shown();
        return suggestion.has_value();
    }));
    EXPECT_EQ((*suggestion)["id"], DictionaryRig::kSuggestion);
    auto decided = rig.decide(Json{{"id", DictionaryRig::kSuggestion}, {"action", "reject"}});
    ASSERT_EQ(decided.status, 200u) << decided.body;
    EXPECT_TRUE(told_until([&] { return !shown().has_value(); }));
}

// A session another program left unreadable costs the list only itself: the
// page names it and why; its own detail answers that error as the row's, not
// the server's (422: asking again cannot mend it). A history file
// that cannot be read answers the route's sentence with the file and its
// cause, and the log keeps the store's text.
TEST(HistoryRoutes, AnUnreadableSessionAndAnUnusableFile) {
    test::LogCapture logs;
    HistoryRig rig;
    const auto file = rig.paths().data_dir / "history.sqlite3";
    {
        auto db = store::database::open(rig.paths());
        // The block closes the connection before the routes open the file themselves. Only the
        // label of one session is spoilt; the row and its ID stay readable.
        db.exec("UPDATE sessions SET label='{not json' WHERE id='s4'");
    }
    auto listed = rig.list("limit=3");
    ASSERT_EQ(listed.status, 200u) << listed.body;
    auto page = Json::parse(listed.body);
    std::vector<std::string> ids;
    for (const auto& item : page["items"]) ids.push_back(item["id"]);
    // The page of three covers s5, s4 and s3. The unreadable one uses up its place and is not made
    // up for by s2.
    EXPECT_EQ(ids, (std::vector<std::string>{"s5", "s3"}));
    EXPECT_EQ(page["unreadable_sessions"], Json::parse(R"([{"error":"invalid JSON","id":"s4"}])"));
    // The total still counts the session that could not be read.
    EXPECT_EQ(page["total"], 5);

    auto detail = rig.call(routes::history_detail(rig.app(), "s4"));
    EXPECT_EQ(detail.status, 422u);
    EXPECT_EQ(detail.body, R"x({"error":"Session s4 could not be read (invalid JSON)"})x");
    EXPECT_EQ(rig.call(routes::history_detail(rig.app(), "s3")).status, 200u);

    // SQLite keeps recent changes in files beside the database. They go too, so that nothing of
    // the old database meets the new content.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
    // Filler with no SQLite header, which the library reports as "file is not a database".
    test::write_file(file, std::string(4096, 'x'));
    const std::string cause =
        file.string() + " is damaged (file is not a database); move it away to start with an empty history";
    auto failed = rig.list("");
    EXPECT_EQ(failed.status, 500u);
    EXPECT_EQ(Json::parse(failed.body)["error"], "Could not load history: " + cause);
    auto logged = logs.events("history_route_failed");
    ASSERT_FALSE(logged.empty());
    // The log holds the cause alone, without the route's "Could not load history" in front.
    EXPECT_EQ(logged.back()["fields"]["error"], cause);
}

// The same broken file is a 500 for reading and a 400 for saving, each with its own sentence.
TEST(DictionaryRoutes, AnUnreadableFile) {
    DictionaryRig rig;
    test::write_file(rig.file(), "{not json");
    auto listed = rig.call(routes::dictionary_get(rig.app(), {}));
    EXPECT_EQ(listed.status, 500u);
    EXPECT_EQ(listed.body, R"({"error":"Could not read dictionary"})");
    auto created = rig.create(Json{{"term", "x"}, {"status", "accepted"}});
    EXPECT_EQ(created.status, 400u);
    EXPECT_EQ(created.body, R"({"error":"Invalid dictionary file"})");
    // Neither call may replace the file, whether by the seed or by the new entry, so its owner can
    // still repair it by hand.
    EXPECT_EQ(test::read_file(rig.file()), "{not json");
    EXPECT_EQ(rig.notices(), 0u);
}

}  // namespace
}  // namespace kivo::daemon::testing
