/*
 * Exercises the history database through real SQLite files: what an open creates, repairs or
 * refuses, how a put splits a record into index columns, label and details, and what merge
 * rebuilds from them. The later tests are about durability and connections held for long: they
 * fork children that save and are killed, or replace the files while a connection is held. Results
 * are mostly read back through separate connections, so that what counts is what was committed to
 * the file and its log. Parent and child must keep apart in those tests: each opens its own
 * connections, and a child leaves by signal or _exit so that it never runs the parent's cleanup.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <vector>

#include "helpers.hpp"
#include "store/history.hpp"
#include "store/late_telemetry.hpp"
#include "store/performance.hpp"
#include "store/store.hpp"

namespace kivo::store {
namespace {

using namespace testing;

std::string history_file(const StoreHome& h) { return (h.paths.data_dir / "history.sqlite3").string(); }

// Opens a connection of its own for each put, so successive puts in a test also go through the
// open path and meet only what earlier ones committed. The immediate transaction takes the write
// lock at its start; without the commit the put would be rolled back.
void put_one(const config::Paths& paths, const Json& record, bool preserve) {
    auto db = database::open(paths);
    sqlite::Transaction tx(db, sqlite::Transaction::Kind::Immediate);
    database::put(db, record, preserve);
    tx.commit();
}

TEST(Database, OpenCreatesSchemaOnceAndTightensMode) {
    StoreHome h;
    {
        // The scope closes this connection before the file's mode is checked and changed below.
        auto db = database::open(h.paths);
        EXPECT_EQ(db.user_version(), 1);
        // The filter leaves out the objects SQLite makes for itself, such as automatic indexes.
        // Sorting on the joined text puts the indexes before the tables, which the expected list
        // relies on.
        auto objects = db.prepare("SELECT type||' '||name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY 1");
        std::vector<std::string> names;
        while (objects.step()) names.push_back(objects.text(0));
        EXPECT_EQ(names, (std::vector<std::string>{"index sessions_bookmarked", "index sessions_created",
                                                   "index sessions_filter_ascending", "table legacy_import_skips",
                                                   "table metadata", "table performance", "table sessions"}));
        auto meta = db.prepare("SELECT key, value FROM metadata");
        ASSERT_TRUE(meta.step());
        EXPECT_EQ(meta.text(0), "skipped_records");
        EXPECT_EQ(meta.integer(1), 0);
        EXPECT_FALSE(meta.step());
    }
    EXPECT_EQ(test::file_mode(history_file(h)), 0600u);

    ::chmod(history_file(h).c_str(), 0644);
    // A second open has to take the widened 0644 back to 0600, and must not add a second
    // skipped_records row, which the count below would show as 2.
    database::open(h.paths);
    EXPECT_EQ(test::file_mode(history_file(h)), 0600u);
    EXPECT_EQ(column(h.paths, "SELECT count(*) FROM metadata WHERE key=?1", "skipped_records"), "1");

    // A file written before the filter index existed gains it on open; one
    // with the earlier descending filter index has it replaced.
    auto indexes = [&] {
        // Connects directly, since database::open would itself repair the indexes this is meant to
        // look at.
        auto db = sqlite::Connection::open(history_file(h), 1000);
        auto stmt = db.prepare("SELECT name FROM sqlite_master WHERE name LIKE 'sessions_filter%' ORDER BY 1");
        std::vector<std::string> out;
        while (stmt.step()) out.push_back(stmt.text(0));
        return out;
    };
    using V = std::vector<std::string>;
    sqlite::Connection::open(history_file(h), 1000).exec("DROP INDEX sessions_filter_ascending");
    ASSERT_EQ(indexes(), V{});
    database::open(h.paths);
    EXPECT_EQ(indexes(), V{"sessions_filter_ascending"});

    // Rebuilds the earlier layout by hand: the old descending index under its old name, and no
    // ascending one. The open must both drop the first and create the second.
    sqlite::Connection::open(history_file(h), 1000)
        .exec("DROP INDEX sessions_filter_ascending; CREATE INDEX sessions_filter ON sessions(created_at DESC,id DESC,"
              "bookmarked,mode,provider,status,has_error,search,comment_search)");
    ASSERT_EQ(indexes(), V{"sessions_filter"});
    database::open(h.paths);
    EXPECT_EQ(indexes(), V{"sessions_filter_ascending"});
}

TEST(Database, NewerVersionIsRefusedAndLeftUntouched) {
    // Version 2 is the first one above the current 1, and 7 lies further off; both must be
    // refused, not just the next in line.
    for (int version : {2, 7}) {
        StoreHome h;
        // The connection is a temporary that closes at the end of this statement, so the bytes
        // read next already hold the new version.
        database::open(h.paths).set_user_version(version);
        auto before = test::read_file(history_file(h));
        EXPECT_EQ(error_of([&] { database::open(h.paths); }), "History database was created by a newer Kivo version");
        EXPECT_EQ(error_of([&] { list_records(h.paths); }), "History database was created by a newer Kivo version");
        EXPECT_EQ(test::read_file(history_file(h)), before);
    }
}

TEST(Database, FailedCreationStaysAtVersionZero) {
    StoreHome h;
    config::ensure_private_dir(h.paths.data_dir);
    {
        auto db = sqlite::Connection::open(history_file(h), 1000);
        // A table that already has the name `sessions` but not its columns makes the schema
        // creation fail, while user_version is still 0.
        db.exec("CREATE TABLE sessions(x)");
    }
    // The message is left open, as only the failure matters: error_of gives "(no error)" when
    // nothing was thrown.
    EXPECT_NE(error_of([&] { database::open(h.paths); }), "(no error)");
    auto db = sqlite::Connection::open(history_file(h), 1000);
    EXPECT_EQ(db.user_version(), 0);
    auto tables = db.prepare("SELECT count(*) FROM sqlite_master");
    tables.step();
    // The one object left is the table made above, so whatever the failed creation had added
    // before it stopped was rolled back along with the version.
    EXPECT_EQ(tables.integer(0), 1) << "nothing of the schema may remain";
}

TEST(Database, PutChecksTheId) {
    StoreHome h;
    // An id that is not a string counts as missing, just like an absent one; a string that is
    // empty or too long is invalid instead. The limit is 128 characters, so 129 is the first
    // length refused.
    EXPECT_EQ(error_of([&] { put_one(h.paths, Json{{"id", 5}}, false); }), "missing session id");
    EXPECT_EQ(error_of([&] { put_one(h.paths, Json::object(), false); }), "missing session id");
    EXPECT_EQ(error_of([&] { put_one(h.paths, Json{{"id", ""}}, false); }), "invalid session id");
    EXPECT_EQ(error_of([&] { put_one(h.paths, Json{{"id", std::string(129, 'a')}}, false); }), "invalid session id");
    EXPECT_EQ(count_rows(h.paths), 0);
    // 124 letters plus the four characters "Z9-_" make exactly 128, the longest id accepted, and
    // cover upper case, digits, dash and underscore.
    std::string longest = std::string(124, 'a') + "Z9-_";
    put_one(h.paths, Json{{"id", longest}}, false);
    EXPECT_EQ(count_rows(h.paths), 1);
}

TEST(Database, PutDerivesIndexColumnsAndLabel) {
    StoreHome h;
    put_one(h.paths, Json{{"id", "a"}, {"raw_text", "Hello"}, {"corrected_text", "HELLO World"}}, false);
    // This error is empty but present, and has_error is still expected to be 1 below: the key's
    // presence decides, not its text.
    put_one(h.paths, Json{{"id", "b"}, {"error", ""}, {"context", "plain"}, {"mode", "execution"},
                          {"settings", {{"stt_backend", "other"}}}, {"collected_context", {{"status", "done"}}}},
            false);
    // Four of these context keys must be left out of the label. The last two differ from them by
    // one missing or two added characters, so they catch a match by prefix instead of by whole
    // key.
    put_one(h.paths,
            Json{{"id", "c"},
                 {"context",
                  {{"focused_text", 1}, {"focused_text_diagnostics", 2}, {"focused_text_delivery", 3},
                   {"edit_observation", 4}, {"focused_tex", 5}, {"edit_observation_x", 6}}}},
            false);

    const char* q = "SELECT search||'|'||provider||'|'||has_error||'|'||mode FROM sessions WHERE id=?1";
    // The search text is lower-cased and has its parts separated by newlines, which stay when a
    // part is empty: record a gives "hello", "hello world" and an empty end, record b only the two
    // newlines. Record a names no provider or mode and so shows the defaults.
    EXPECT_EQ(column(h.paths, q, "a"), "hello\nhello world\n|soniox|0|dictation");
    EXPECT_EQ(column(h.paths, q, "b"), "\n\n|other|1|execution");

    // Parsing with Refuse also makes the test fail if the label were written with the same key
    // twice.
    auto label_a = parse_json(column(h.paths, "SELECT label FROM sessions WHERE id=?1", "a"), DuplicateKeys::Refuse);
    EXPECT_TRUE(label_a["context"].is_null());
    EXPECT_TRUE(label_a["context_status"].is_null());
    EXPECT_EQ(label_a["stt_backend"], "soniox");
    // Compared as text, so the order of the keys counts too. The status inside collected_context
    // appears here as context_status and the backend inside settings as stt_backend, while the
    // objects they come from are stored in details.
    EXPECT_EQ(column(h.paths, "SELECT label FROM sessions WHERE id=?1", "b"),
              R"({"context":"plain","context_status":"done","error":"","id":"b","mode":"execution","stt_backend":"other"})");
    EXPECT_EQ(column(h.paths, "SELECT details FROM sessions WHERE id=?1", "b"),
              R"({"collected_context":{"status":"done"},"settings":{"stt_backend":"other"}})");
    EXPECT_EQ(column(h.paths, "SELECT json_extract(label,'$.context') FROM sessions WHERE id=?1", "c"),
              R"({"edit_observation_x":6,"focused_tex":5})");
}

TEST(Database, PreserveKeepsBookmarkCommentAndFirstSettings) {
    StoreHome h;
    Json first = {{"id", "s"}, {"bookmarked", true}, {"bookmark_comment", "Keep Me"}, {"settings", {{"v", 1}}}};
    put_one(h.paths, first, false);
    // The second record turns the bookmark off, has no comment and brings other settings, so each
    // of the three can be seen to be kept or replaced.
    Json again = {{"id", "s"}, {"bookmarked", false}, {"settings", {{"v", 2}}}};

    put_one(h.paths, again, true);
    EXPECT_EQ(column(h.paths, "SELECT bookmarked||'|'||comment_search FROM sessions WHERE id=?1", "s"), "1|keep me");
    auto full = database::merge(column(h.paths, "SELECT label FROM sessions WHERE id=?1", "s"),
                                column(h.paths, "SELECT details FROM sessions WHERE id=?1", "s"));
    EXPECT_EQ(full["bookmarked"], true);
    EXPECT_EQ(full["bookmark_comment"], "Keep Me");
    EXPECT_EQ(full["settings"], (Json{{"v", 1}}));

    // Without preserve the record's own bookmark state wins: the flag goes to 0, and the comment
    // leaves both the search column and the label.
    put_one(h.paths, again, false);
    EXPECT_EQ(column(h.paths, "SELECT bookmarked||'|'||comment_search FROM sessions WHERE id=?1", "s"), "0|");
    EXPECT_EQ(column(h.paths, "SELECT json_extract(label,'$.bookmark_comment') FROM sessions WHERE id=?1", "s"),
              "NULL");
    // Settings follow a different rule from bookmarks: even this put without preserve leaves the
    // first v of 1 in place, although the record carried 2.
    EXPECT_EQ(column(h.paths, "SELECT json_extract(details,'$.settings.v') FROM sessions WHERE id=?1", "s"), "1");
}

TEST(Database, PreserveKeepsAFinishedCollectionOverACollectingSave) {
    struct Case {
        const char* name;
        // Compared with a later save that is still collecting and has 9 lines: a stored "done"
        // keeps its own 3 lines, a stored "collecting" is replaced by the 9, and a record stored
        // without a collection stays without one.
        Json stored_collected;  // null: the stored record has no collected context
        std::string expected_status;
        std::string expected_collected;
    };
    const Case cases[] = {
        {"finished word survives", Json{{"status", "done"}, {"lines", 3}}, "done", R"({"lines":3,"status":"done"})"},
        {"no stored collection", Json(), "NULL", "NULL"},
        {"stored still collecting", Json{{"status", "collecting"}}, "collecting", R"({"lines":9,"status":"collecting"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreHome h;
        Json stored = {{"id", "s"}};
        if (!c.stored_collected.is_null()) stored["collected_context"] = c.stored_collected;
        put_one(h.paths, stored, false);
        // The same incoming record serves each case, so the expected differences come only from
        // what was stored before.
        put_one(h.paths, Json{{"id", "s"}, {"collected_context", {{"status", "collecting"}, {"lines", 9}}}}, true);
        EXPECT_EQ(column(h.paths, "SELECT json_extract(label,'$.context_status') FROM sessions WHERE id=?1", "s"),
                  c.expected_status);
        EXPECT_EQ(column(h.paths, "SELECT json_extract(details,'$.collected_context') FROM sessions WHERE id=?1", "s"),
                  c.expected_collected);
    }
}

TEST(Database, MergeRebuildsTheRecord) {
    // The label's stt_backend and context_status are derived values and must not come back in the
    // record. Where both parts have a key, details wins: settings is the object and not the
    // label's 1.
    auto full = database::merge(R"({"id":"a","stt_backend":"soniox","context_status":null,"settings":1})",
                                R"({"settings":{"x":1}})");
    EXPECT_EQ(full, (Json{{"id", "a"}, {"settings", {{"x", 1}}}}));
    // Each half is checked with its own message: a label that is no object, details that are no
    // object, and text that is not JSON at all.
    EXPECT_EQ(error_of([] { database::merge("[]", "{}"); }), "invalid session record");
    EXPECT_EQ(error_of([] { database::merge("{}", "[]"); }), "invalid type: sequence, expected a map");
    EXPECT_EQ(error_of([] { database::merge("{", "{}"); }), "invalid JSON");
}

// A save that returned is the history's, whatever happens to the process
// next: a kill before any close or copy of the log back into the file leaves
// every committed session and a sound file.
TEST(Database, CommittedSavesOutliveAKilledProcess) {
    StoreHome h;
    save_record(h.paths, make_record("before", "2026-01-01T00:00:00+00:00"), std::nullopt, 100);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child opens its own connection, because an SQLite connection must not be carried
        // across a fork.
        database::Kept kept(h.paths);
        for (int i = 0; i < 20; ++i) {
            auto r = make_record("s" + std::to_string(i), "2026-01-02T00:00:00+00:00");
            save_session_record(kept, r, std::nullopt, 100, true);
            r.status = "held";
            // Each session is saved twice, the second time with the status "held", so that the
            // final check can tell the last committed update from the first insert.
            save_session_record(kept, r, std::nullopt, 100, true);
        }
        ::kill(::getpid(), SIGKILL);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Makes sure the child got through its loop to the kill: an exception or an early exit there
    // would end it in another way, and the counts below would mean nothing.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    {
        auto db = database::open(h.paths);
        auto mode = db.prepare("PRAGMA journal_mode");
        ASSERT_TRUE(mode.step());
        EXPECT_EQ(mode.text(0), "wal");
        auto check = db.prepare("PRAGMA integrity_check");
        ASSERT_TRUE(check.step());
        EXPECT_EQ(check.text(0), "ok");
    }
    // The 20 sessions of the child and the one saved before the fork.
    EXPECT_EQ(count_rows(h.paths), 21);
    EXPECT_EQ(column(h.paths, "SELECT status FROM sessions WHERE id=?1", "s19"), "held");
}

// While the process holds a connection, an open does not touch an existing
// file outside SQLite, yet a new file is still created private and what is
// not Kivo's own file is still refused, nothing created through a link.
TEST(Database, OpenBesideAHeldConnectionStillRefusesWhatIsNotItsFile) {
    // This connection belongs to another home than the `h` of each case, so the cases open files
    // that the process does not hold yet while it does hold a connection elsewhere.
    StoreHome held;
    auto connection = database::open(held.paths);
    struct Case {
        const char* name;
        // Sets up what lies at the database's path before the open; `outside` is a path in the
        // home that the link cases point to.
        std::function<void(const std::filesystem::path& file, const std::filesystem::path& outside)> put;
        const char* refusal;
    };
    const Case cases[] = {
        {"nothing", [](const auto&, const auto&) {}, nullptr},
        {"link", [](const auto& file, const auto& outside) {
             test::write_file(outside, "not yours");
             std::filesystem::create_symlink(outside, file);
         }, " is a symbolic link; Kivo does not open its own files through links"},
        {"dangling link", [](const auto& file, const auto& outside) { std::filesystem::create_symlink(outside, file); },
         " is a symbolic link; Kivo does not open its own files through links"},
        {"fifo", [](const auto& file, const auto&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         " is not a regular file"},
        {"directory", [](const auto& file, const auto&) { std::filesystem::create_directory(file); },
         " is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StoreHome h;
        config::ensure_private_dir(h.paths.data_dir);
        std::filesystem::path file = history_file(h);
        auto outside = h.home.home() / "outside.db";
        c.put(file, outside);
        // No refusal means that the open must succeed and create the file with mode 0600.
        if (!c.refusal) {
            database::open(h.paths);
            EXPECT_EQ(test::file_mode(file), 0600u);
            continue;
        }
        EXPECT_EQ(error_of([&] { database::open(h.paths); }), file.string() + c.refusal);
        // For the plain link the target must keep its text. For the dangling one it must still be
        // missing: had the open created it through the link, it would exist here with other
        // content and fail the comparison.
        if (std::filesystem::exists(outside)) {
            EXPECT_EQ(test::read_file(outside), "not yours");
        }
        // A log beside the target would show that SQLite had opened the database through the link.
        EXPECT_FALSE(std::filesystem::exists(outside.string() + "-wal"));
    }
    // The connection held all along still answers after the refusals beside it.
    EXPECT_EQ(connection.user_version(), 1);
}

// Lines between a test and the child process it forked.
struct Pipe {
    Pipe() {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        read_end = fds[0];
        write_end = fds[1];
    }
    ~Pipe() {
        ::close(read_end);
        ::close(write_end);
    }
    // A failed or short write ends the calling process at once, as a lost line would leave the two
    // sides out of step.
    void send(const std::string& line) const {
        std::string bytes = line + '\n';
        if (::write(write_end, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) ::_exit(3);
    }
    // The next line, or none when none comes within 30 s or the writer ended.
    std::optional<std::string> receive() const {
        std::string line;
        for (char c = 0; c != '\n';) {
            pollfd p{read_end, POLLIN, 0};
            // Reads a single byte at a time so that nothing beyond the newline is taken: a line
            // already waiting stays in the pipe for the next call. The 30 s limit thus applies to
            // each byte.
            if (::poll(&p, 1, 30000) != 1 || ::read(read_end, &c, 1) != 1) return std::nullopt;
            if (c != '\n') line += c;
        }
        return line;
    }
    int read_end = -1;
    int write_end = -1;
};

// The ids in the file as a connection of this process reads them.
std::vector<std::string> stored_ids(const StoreHome& h) {
    return column_texts(h.paths, "SELECT id FROM sessions ORDER BY id");
}

// The daemon keeps one connection for its saves while every history read,
// the export, the performance and telemetry rows, pruning and bookmarks open
// their own in the same process, and other programs open the file, read it,
// copy the log back and close it. Through all of that a save that returned is
// seen at once by every other connection and is in the file when the process
// is killed.
TEST(Database, KeptSavesReachEveryReaderAndOutliveAKillWhateverElseOpensTheFile) {
    StoreHome h;
    const std::vector<std::pair<const char*, std::function<void(const config::Paths&)>>> operations = {
        {"list", [](const config::Paths& p) { list_records(p); }},
        {"detail", [](const config::Paths& p) { read_full_record(p, "s00"); }},
        {"history page", [](const config::Paths& p) { history::page(p, {}); }},
        {"export", [](const config::Paths& p) { export_history(p); }},
        {"performance",
         [](const config::Paths& p) {
             append_performance_record(
                 p, PerformanceRecord::from_session(make_record("s00", "2026-01-01T00:00:00+00:00"), "warm"));
             list_performance_records(p, 10);
         }},
        {"late telemetry",
         [](const config::Paths& p) {
             CorrectionLateTelemetry line;
             line.session_id = "s00";
             line.timestamp = "2026-01-01T00:00:00+00:00";
             line.outcome = "success";
             append_correction_late_telemetry(p, line);
         }},
        {"prune", [](const config::Paths& p) { prune_records(p, 100); }},
        {"flag", [](const config::Paths& p) { update_bookmark(p, "s00", true, std::nullopt); }},
    };
    // Pads to two digits so that sorting by id gives the order of saving: the ids run from s00 to
    // s11, and "s2" would sort after "s10".
    auto id = [](std::size_t n) { return (n < 10 ? "s0" : "s") + std::to_string(n); };
    const std::size_t last_saves = 3;

    // The child writes its progress to `report` and waits on `go`. For each operation it runs it,
    // reports, waits, saves, reports and waits again, so the parent can work on the file at two
    // points where the child is idle.
    Pipe report;
    Pipe go;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::size_t saved = 0;
        // Names the step under way, so that a failure reported to the parent says which operation
        // or save threw.
        std::string doing = "save";
        try {
            database::Kept kept(h.paths);
            auto save = [&] {
                doing = "save";
                auto r = make_record(id(saved), "2026-01-02T00:00:00+00:00");
                save_session_record(kept, r, std::nullopt, 100, true);
                // Sent only after the save returned, which makes each line the acknowledgement
                // that the parent holds the file to. The counter moves on here, so the next save
                // takes a new id.
                report.send("saved " + id(saved++));
            };
            save();
            for (const auto& [name, run] : operations) {
                doing = name;
                run(h.paths);
                report.send(std::string("ran ") + name);
                // This wait lets the outside program finish its checkpoint and close before the
                // next save.
                if (!go.receive()) ::_exit(2);
                save();
                // Holds the next operation back until the parent has compared the stored ids with
                // the acknowledged ones.
                if (!go.receive()) ::_exit(2);
            }
            // These saves do not wait for the parent, which therefore reads the file while more
            // may be arriving.
            for (std::size_t i = 0; i < last_saves; ++i) save();
        } catch (const std::exception& e) {
            report.send(doing + " failed: " + e.what());
            ::_exit(1);
        }
        go.receive();  // killed while it waits
        ::_exit(0);
    }
    // A failed ASSERT returns from the test early; this destructor then still kills and collects
    // the child.
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{child};

    std::vector<std::string> acknowledged;
    // `running`: the saver may already have saved the next one.
    auto take_save = [&](bool running = false) {
        auto line = report.receive();
        ASSERT_TRUE(line && line->starts_with("saved ")) << line.value_or("(nothing)");
        // Drops the six characters of "saved ", so "saved s03" gives "s03".
        acknowledged.push_back(line->substr(6));
        auto stored = stored_ids(h);
        // Rows beyond the acknowledged ones are cut off, for example a tenth or eleventh id when
        // nine were reported. They sort last, so the cut removes only newer saves, and a missing
        // acknowledged one still fails the comparison.
        if (running && stored.size() > acknowledged.size()) stored.resize(acknowledged.size());
        EXPECT_EQ(stored, acknowledged) << "read by another connection while the saver runs";
    };
    // A failed ASSERT inside the lambda leaves only the lambda; the wrapper here makes the test
    // itself stop.
    ASSERT_NO_FATAL_FAILURE(take_save());
    for (const auto& [name, run] : operations) {
        SCOPED_TRACE(name);
        auto line = report.receive();
        ASSERT_EQ(line.value_or("(nothing)"), std::string("ran ") + name);
        {
            // Another program: it reads, copies the log back, and closes.
            auto outside = sqlite::Connection::open(history_file(h), database::kBusyTimeoutMs);
            {
                // The inner scope ends the statement before the checkpoint, which SQLite refuses
                // while its own connection still has a read open.
                auto count = outside.prepare("SELECT count(*) FROM sessions");
                ASSERT_TRUE(count.step());
                EXPECT_EQ(count.integer(0), static_cast<std::int64_t>(acknowledged.size()));
            }
            // Copies the log into the database and cuts it to zero length, so the child's next
            // save through its kept connection meets a log that another process has reset.
            outside.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        }
        go.send("go");
        ASSERT_NO_FATAL_FAILURE(take_save());
        go.send("go");
    }
    for (std::size_t i = 0; i < last_saves; ++i) ASSERT_NO_FATAL_FAILURE(take_save(true));

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child has been collected, and its pid may be given to another process, so the destructor
    // must no longer signal it.
    reap.pid = -1;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // Eight operations with one save each, the three last saves and the first one make 12.
    EXPECT_EQ(acknowledged.size(), operations.size() + last_saves + 1);
    EXPECT_EQ(stored_ids(h), acknowledged);
    auto db = sqlite::Connection::open(history_file(h), database::kBusyTimeoutMs);
    auto check = db.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.step());
    EXPECT_EQ(check.text(0), "ok");
}

// Another program's file work on the history, done in a child process: a
// descriptor this process opened and closed on the file would drop the locks
// of its own connections.
void in_child(const std::function<void()>& work) {
    // Work reports failure by throwing, which becomes exit status 1 for the parent to check. A
    // gtest failure recorded inside the child would be lost with it.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            work();
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// As rsync puts a file in place: a copy beside the target, renamed over it.
void put_in_place(const std::filesystem::path& from, const std::filesystem::path& to) {
    // The copy lies in the target's directory, as ".history.sqlite3.restore" for the database, so
    // the rename stays within one file system. It puts a different file at the path, while a
    // connection already open keeps the old one.
    auto beside = to.parent_path() / ("." + to.filename().string() + ".restore");
    std::filesystem::copy_file(from, beside);
    std::filesystem::rename(beside, to);
}

// A file-level backup (the database and its log, as a backup tool copies
// them while Kivo runs) put back while a connection is held: the next save
// works on the restored history, the sessions that only its log held
// included, and the held connection's own log is never read into it.
TEST(Database, KeptConnectionKeepsTheLogOfAFilePutBackWhileItIsHeld) {
    StoreHome h;
    const std::filesystem::path file = history_file(h);
    const std::filesystem::path wal = file.string() + "-wal";
    const auto backup = h.home.home() / "backup";
    database::Kept kept(h.paths);
    auto save = [&](const std::string& id) {
        save_session_record(kept, make_record(id, "2026-01-01T00:00:00+00:00"), std::nullopt, 100, true);
    };
    // These two are in the backup and must come back with it; "after_backup" is saved later and
    // must be gone once the backup is in place.
    save("before1");
    save("before2");
    ASSERT_GT(std::filesystem::file_size(wal), 0u) << "the sessions must be in the log only";
    ASSERT_NO_FATAL_FAILURE(in_child([&] {
        std::filesystem::create_directory(backup);
        std::filesystem::copy_file(file, backup / "history.sqlite3");
        std::filesystem::copy_file(wal, backup / "history.sqlite3-wal");
    }));
    save("after_backup");
    ASSERT_NO_FATAL_FAILURE(in_child([&] {
        // Both files are replaced between two saves, so the held connection still has the old pair
        // open when the next save begins.
        put_in_place(backup / "history.sqlite3", file);
        put_in_place(backup / "history.sqlite3-wal", wal);
    }));
    save("after_restore");

    using Ids = std::vector<std::string>;
    // "after_restore" beside the two earlier ids shows that the save went to the file now at the
    // path and that the restored log was read; "after_backup" would show the old log mixed in.
    EXPECT_EQ(stored_ids(h), (Ids{"after_restore", "before1", "before2"}));
    // Whatever letting go of the kept connection does to the files, readers must find the same
    // sessions afterwards.
    kept.forget();
    EXPECT_EQ(stored_ids(h), (Ids{"after_restore", "before1", "before2"}));
    auto db = sqlite::Connection::open(file, database::kBusyTimeoutMs);
    auto check = db.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.step());
    EXPECT_EQ(check.text(0), "ok");
}

// Only the database put back, no log beside it: the log left at the path
// is the held connection's and goes with it, never applied to the new file.
TEST(Database, KeptConnectionNeverAppliesItsLogToAFilePutInItsPlace) {
    StoreHome h;
    const std::filesystem::path file = history_file(h);
    StoreHome other;
    // Prepared in a home of its own, so the replacement is a complete history that shares no
    // session with the held one.
    save_record(other.paths, make_record("restored", "2026-01-01T00:00:00+00:00"), std::nullopt, 100);
    database::Kept kept(h.paths);
    // Saved through the kept connection to give it a log of its own, whose pages do not belong to
    // the file put in place next.
    for (const char* id : {"held1", "held2", "held3"}) {
        save_session_record(kept, make_record(id, "2026-01-01T00:00:00+00:00"), std::nullopt, 100, true);
    }
    // The log stays behind at its path. SQLite pairs a log with a database by name alone, so a
    // plain open of the new file could replay the old pages into it.
    ASSERT_NO_FATAL_FAILURE(in_child([&] { put_in_place(other.paths.data_dir / "history.sqlite3", file); }));
    save_session_record(kept, make_record("next", "2026-01-01T00:00:01+00:00"), std::nullopt, 100, true);

    using Ids = std::vector<std::string>;
    // None of the three held sessions may appear: they belonged to the replaced file, and finding
    // one here would mean that its log had been applied.
    EXPECT_EQ(stored_ids(h), (Ids{"next", "restored"}));
    kept.forget();
    EXPECT_EQ(stored_ids(h), (Ids{"next", "restored"}));
    auto db = sqlite::Connection::open(file, database::kBusyTimeoutMs);
    // Foreign pages could damage the file without changing the list of ids, so its structure is
    // checked as well.
    auto check = db.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.step());
    EXPECT_EQ(check.text(0), "ok");
}

}  // namespace
}  // namespace kivo::store
