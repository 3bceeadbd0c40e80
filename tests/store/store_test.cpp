/*
 * Exercises the store's plain functions on a real history database and archive folder: saving,
 * reading, bookmarking, pruning, listing, exporting and the wording of errors. A session lives in
 * two places, its database row and its archived recording, and several cases let the two disagree
 * to see which one an operation believes. A row in turn keeps a label for listings and details for
 * the full record. Some tests query those columns with SQL, because the read functions may adjust
 * what they return, for example by checking again whether the audio file exists.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "helpers.hpp"
#include "store/store.hpp"

namespace kivo::store {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Keeps the order of the listing, so one comparison checks both which sessions came back and how
// they are sorted.
std::vector<std::string> ids(const std::vector<layout::LabelRecord>& labels) {
    std::vector<std::string> out;
    for (const auto& l : labels) out.push_back(l.id);
    return out;
}

TEST(Store, IdRuleGuardsEveryOperation) {
    StoreHome h;
    // One id that is too long, one with a space, one with a dot and an empty one. The id becomes a
    // file name in the archive, so the rule has to hold before a path is built from it.
    for (std::string bad : {std::string(129, 'a'), std::string("a b"), std::string("a.b"), std::string()}) {
        SCOPED_TRACE(bad);
        auto r = make_record(bad, "2026-01-01T00:00:00+00:00");
        r.settings.archive_enabled = true;
        EXPECT_EQ(error_of([&] { save_record(h.paths, r, std::nullopt, 10); }), "invalid session id");
        EXPECT_EQ(error_of([&] { audio_path(h.paths, bad); }), "invalid session id");
        EXPECT_EQ(error_of([&] { read_full_record(h.paths, bad); }), "invalid session id");
        EXPECT_EQ(error_of([&] { update_bookmark(h.paths, bad, true, std::nullopt); }), "invalid session id");
    }
    // A refused call must leave nothing behind: no row, and an archive folder that is either
    // absent or empty.
    EXPECT_EQ(count_rows(h.paths), 0);
    EXPECT_FALSE(fs::exists(h.paths.data_dir / "archive") && !fs::is_empty(h.paths.data_dir / "archive"));
    // Letters of both cases, digits, hyphen and underscore are allowed and go into the file name
    // unchanged.
    EXPECT_EQ(audio_path(h.paths, "a-B_9"), h.paths.data_dir / "archive" / "a-B_9.wav");
}

TEST(Store, SaveCopiesTheRecordingIntoTheArchive) {
    StoreHome h;
    test::TempDir elsewhere;
    auto wav = elsewhere.path() / "take.wav";
    test::write_file(wav, "RIFF-bytes");

    auto r = make_record("on", "2026-01-01T00:00:00+00:00");
    r.settings.archive_enabled = true;
    save_record(h.paths, r, wav, 10);
    auto archived = audio_path(h.paths, "on");
    EXPECT_EQ(test::read_file(archived), "RIFF-bytes");
    // Only the owner may read or write the archived copy.
    EXPECT_EQ(test::file_mode(archived), 0600u);
    EXPECT_TRUE(fs::exists(wav)) << "the recording itself is never moved";
    EXPECT_TRUE(read_full_record(h.paths, "on")->audio_retained);

    // Archive off: only an existing archive file counts, nothing is copied.
    auto off = make_record("off", "2026-01-01T00:00:01+00:00");
    save_record(h.paths, off, wav, 10);
    EXPECT_FALSE(fs::exists(audio_path(h.paths, "off")));
    EXPECT_FALSE(read_full_record(h.paths, "off")->audio_retained);
    // A file now turns up under this session's archive name by another way. The next save finds it
    // and stores the flag as true, although archiving is still off.
    test::write_file(audio_path(h.paths, "off"), "x");
    save_record(h.paths, off, wav, 10);
    EXPECT_TRUE(read_full_record(h.paths, "off")->audio_retained);
}

TEST(Store, MissingRecordingStillSavesTheSessionThenReports) {
    StoreHome h;
    auto r = make_record("gone", "2026-01-01T00:00:00+00:00");
    r.settings.archive_enabled = true;
    // The error does not mean that nothing was stored: the row is kept and only the audio is
    // missing. A caller that treats this as a failed save would be mistaken about the session.
    EXPECT_EQ(error_of([&] { save_record(h.paths, r, h.home.home() / "missing.wav", 10); }),
              "could not save audio archive");
    auto stored = read_full_record(h.paths, "gone");
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->audio_retained);
}

TEST(Store, FirstSaveOfANewSessionPrunes) {
    StoreHome h;
    save_record(h.paths, make_record("a", "2026-01-01T00:00:00+00:00"), std::nullopt, 1);
    // With a limit of 1 this save makes two rows, and the pruning that follows removes the older
    // one, a.
    save_record(h.paths, make_record("b", "2026-01-01T00:00:01+00:00"), std::nullopt, 1);
    EXPECT_EQ(ids(list_records(h.paths)), std::vector<std::string>{"b"});
    // A later save of a stored session does not prune, whatever the limit.
    save_record(h.paths, make_record("b", "2026-01-01T00:00:01+00:00"), std::nullopt, 0);
    EXPECT_EQ(ids(list_records(h.paths)), std::vector<std::string>{"b"});
}

TEST(Store, PruneKeepsBookmarksAndTheNewest) {
    StoreHome h;
    auto save = [&](const char* id, const char* at, bool bookmarked) {
        auto r = make_record(id, at);
        r.bookmarked = bookmarked;
        // The limit of 100 keeps the saves themselves from pruning, so that only the explicit
        // calls below remove rows.
        save_record(h.paths, r, std::nullopt, 100);
    };
    save("D", "2026-01-01T00:00:00+00:00", true);
    save("C", "2026-01-02T00:00:00+00:00", false);
    save("B", "2026-01-03T00:00:00+00:00", true);
    save("A", "2026-01-04T00:00:00+00:00", false);
    // Bookmarked rows count towards the limit. The newest two are A and B; C comes third without a
    // bookmark and goes, while D comes fourth but is bookmarked and stays. If only unmarked rows
    // counted, C would still be here.
    prune_records(h.paths, 2);
    EXPECT_EQ(ids(list_records(h.paths)), (std::vector<std::string>{"A", "B", "D"}));
    // With a limit of 0 no row is kept for being new, so the bookmarks alone remain.
    prune_records(h.paths, 0);
    EXPECT_EQ(ids(list_records(h.paths)), (std::vector<std::string>{"B", "D"}));
}

TEST(Store, PruneRemovesOnlyOrphanWavFiles) {
    StoreHome h;
    save_record(h.paths, make_record("kept", "2026-01-01T00:00:00+00:00"), std::nullopt, 100);
    // An id in this table protects its archive file as a stored session would; without the row,
    // legacy.wav would be removed as an orphan.
    database::open(h.paths).prepare("INSERT INTO legacy_import_skips VALUES ('legacy')").run();
    auto archive = h.paths.data_dir / "archive";
    // Only x.wav is to go: a plain file ending in exactly .wav whose stem belongs to no session or
    // skip. The others each miss one condition, by an upper-case or further ending, a known stem,
    // or no stem at all.
    for (const char* name : {"x.wav", "x.WAV", "x.txt", "x.wav.part", "kept.wav", "legacy.wav", ".wav"}) {
        test::write_file(archive / name, "data");
    }
    // A folder with a fitting name is left alone, since only files are swept.
    fs::create_directory(archive / "dir.wav");
    // The limit is far above the single row, so whatever changes in the folder is the work of the
    // orphan sweep.
    prune_records(h.paths, 100);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(archive)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"x.WAV", "x.txt", "x.wav.part", "kept.wav", "legacy.wav", ".wav", "dir.wav"}));
}

TEST(Store, ListingRechecksArchivedAudioExportKeepsStoredValue) {
    StoreHome h;
    auto r = make_record("a", "2026-01-01T00:00:00+00:00");
    // Has to exist before the save, so that the stored flag starts out true and can become
    // outdated when the file is removed below.
    test::write_file(audio_path(h.paths, "a"), "x");
    save_record(h.paths, r, std::nullopt, 100);
    save_record(h.paths, make_record("b", "2026-01-01T00:00:00+00:00"), std::nullopt, 100);
    fs::remove(audio_path(h.paths, "a"));

    auto labels = list_records(h.paths);
    EXPECT_EQ(ids(labels), (std::vector<std::string>{"b", "a"})) << "same time: greater id first";
    EXPECT_FALSE(labels[1].audio_retained);
    // The listing checked the disk and said false for a; the export gives the stored flag, which
    // is still true although the file is gone.
    auto exported = export_history(h.paths);
    ASSERT_EQ(exported.size(), 2u);
    EXPECT_EQ(exported[1]["audio_retained"], true);
    // The backend name is a separate key only in the label; an exported session has it inside its
    // settings.
    EXPECT_FALSE(exported[1].contains("stt_backend"));
    EXPECT_EQ(exported[1]["settings"]["stt_backend"], "soniox");
}

TEST(Store, SessionRoundTripsThroughTheDatabase) {
    StoreHome h;
    // The record gets values of several kinds and a mode other than the default, so a field lost
    // on its way through the columns shows up in the comparison of the whole record.
    auto r = make_record("full", "2026-01-01T00:00:00.123+00:00");
    r.mode = protocol::SessionMode::Execution;
    r.execution_plan = Json{{"calls", Json::array()}};
    r.stt_ms = 12;
    r.correction_decision = confidence::CorrectionDecision{1, 0.8, false, "tokens_below_threshold", 3, 0.5, 1, 1};
    r.context = Json{{"replay", true}, {"focused_text", "x"}};
    save_record(h.paths, r, std::nullopt, 100);
    auto back = read_full_record(h.paths, "full");
    ASSERT_TRUE(back);
    // focused_text is filtered out on the way to the database, so the expected record must lose it
    // before the two are compared.
    r.context = Json{{"replay", true}};
    EXPECT_EQ(back->to_json(), r.to_json());
    EXPECT_FALSE(read_full_record(h.paths, "absent"));
}

TEST(Store, BookmarkUpdates) {
    StoreHome h;
    save_record(h.paths, make_record("s", "2026-01-01T00:00:00+00:00"), std::nullopt, 100);
    // Shows three stored forms in one string: the flag, the comment's search form and the comment
    // in the label. In SQL, || gives NULL as soon as one part is NULL, so an empty comment and a
    // missing one do not look alike.
    const char* q = "SELECT bookmarked||'|'||comment_search||'|'||json_extract(label,'$.bookmark_comment') "
                    "FROM sessions WHERE id=?1";

    auto label = update_bookmark(h.paths, "s", true, std::string("Mixed Case"));
    ASSERT_TRUE(label);
    EXPECT_TRUE(label->bookmarked);
    EXPECT_EQ(label->bookmark_comment, "Mixed Case");
    // The search column is folded to lower case, while the label keeps the comment as it was
    // typed.
    EXPECT_EQ(column(h.paths, q, "s"), "1|mixed case|Mixed Case");

    label = update_bookmark(h.paths, "s", false, std::nullopt);
    EXPECT_FALSE(label->bookmarked);
    EXPECT_EQ(column(h.paths, q, "s"), "0|mixed case|Mixed Case") << "clearing keeps the comment";

    // No value and an empty string mean different things: the call above left the comment alone,
    // this one clears it in both places.
    update_bookmark(h.paths, "s", true, std::string());
    EXPECT_EQ(column(h.paths, q, "s"), "1||");

    // For an unknown session this returns no label, whereas bookmark_record_with_comment below
    // treats the same case as an error.
    EXPECT_FALSE(update_bookmark(h.paths, "nobody", true, std::nullopt));
    EXPECT_EQ(error_of([&] { bookmark_record_with_comment(h.paths, "nobody", std::nullopt); }),
              "could not read session record");
    EXPECT_EQ(bookmark_record_with_comment(h.paths, "s", std::string("c")).bookmark_comment, "c");
}

TEST(Store, ResavingWithPreserveKeepsBookmarkAndFirstSettings) {
    StoreHome h;
    auto r = make_record("s", "2026-01-01T00:00:00+00:00");
    r.settings.retention_limit = 7;
    save_session_record(h.paths, r, std::nullopt, 100, true);
    update_bookmark(h.paths, "s", true, std::string("note"));

    // Three values change, but only the status gets through. The bookmark and its comment come
    // from the stored row, and the retention limit stays at the 7 of the first save.
    r.settings.retention_limit = 9;
    r.bookmarked = false;
    r.status = "held";
    save_session_record(h.paths, r, std::nullopt, 100, true);
    auto back = read_full_record(h.paths, "s");
    EXPECT_TRUE(back->bookmarked);
    EXPECT_EQ(back->bookmark_comment, "note");
    EXPECT_EQ(back->status, "held");
    EXPECT_EQ(back->settings.retention_limit, 7u);
}

// A later save sends no settings snapshot: the row must still hold, byte for
// byte, what sending the whole snapshot stored (the first save's settings put
// back by the upsert), with the backend columns of the record; a row deleted
// in between gets the new snapshot.
TEST(Store, LaterSavesKeepTheFirstSettingsExactly) {
    StoreHome h;
    auto r = make_record("s", "2026-01-01T00:00:00+00:00");
    r.settings.retention_limit = 7;
    r.settings.stt_backend = "cloud-x";
    // Both kinds of save are tried, because the first settings have to survive whether or not
    // preserve is asked for.
    for (bool preserve : {true, false}) {
        SCOPED_TRACE(preserve ? "preserve" : "plain");
        // Removes the row of the previous round, so that the next save is a first save again. In
        // the first round there is nothing to delete, which is no error.
        delete_record(h.paths, "s");
        save_session_record(h.paths, r, std::nullopt, 100, true);
        // Taken as stored text before the second save, for the exact comparison further down.
        const auto first_settings =
            column(h.paths, "SELECT json_extract(details,'$.settings') FROM sessions WHERE id=?1", "s");

        auto later = r;
        later.settings.retention_limit = 9;  // not what a session's later saves carry, but it must not matter
        later.status = "held";
        // A value that the first save did not have, so the details must really be written again
        // and not just left as they were.
        later.llm_response = Json{{"choices", Json::array()}};
        save_session_record(h.paths, later, std::nullopt, 100, preserve);

        // What the whole snapshot gave: the later details with the stored settings set back in.
        Json full = later.to_json();
        full["settings"]["stt_backend"] = later.settings.stt_backend;
        Json details = Json::object();
        // Narrows the full record to the keys that the details column holds.
        for (const char* key : kDetailKeys) details[key] = full[key];
        auto db = database::open(h.paths);
        // SQLite does the comparison: the stored settings are set into the expected details, and
        // the equals sign gives 1 only if both texts agree in every byte, key order included.
        // Taking the settings from the row keeps their difference, 7 against 9, out of this check;
        // the last column tests them by themselves.
        auto stmt = db.prepare(
            "SELECT details=json_set(?2,'$.settings',json_extract(details,'$.settings')),provider,"
            "json_extract(label,'$.stt_backend'),json_extract(details,'$.settings') FROM sessions WHERE id=?1");
        stmt.bind_text(1, "s").bind_text(2, dump_compact(details));
        ASSERT_TRUE(stmt.step());
        EXPECT_EQ(stmt.integer(0), 1) << stmt.text(3);
        EXPECT_EQ(stmt.text(1), "cloud-x");
        EXPECT_EQ(stmt.text(2), "cloud-x");
        EXPECT_EQ(stmt.text(3), first_settings);
        auto back = read_full_record(h.paths, "s");
        EXPECT_EQ(back->settings.retention_limit, 7u);
        EXPECT_EQ(back->status, "held");
    }
    // Deleted between two saves: the next save stores its own snapshot.
    delete_record(h.paths, "s");
    // 11 differs from both earlier limits, so reading it back proves that the new row took this
    // snapshot and nothing survived from the deleted one.
    r.settings.retention_limit = 11;
    save_session_record(h.paths, r, std::nullopt, 100, true);
    EXPECT_EQ(read_full_record(h.paths, "s")->settings.retention_limit, 11u);
}

TEST(Store, FinishCollectedContextOnlyWhileCollecting) {
    StoreHome h;
    // The three sessions cover the three states: still collecting, already done, and with no
    // collected context.
    auto collecting = make_record("c", "2026-01-01T00:00:00+00:00");
    collecting.collected_context = Json{{"status", "collecting"}};
    save_record(h.paths, collecting, std::nullopt, 100);
    auto done = make_record("d", "2026-01-01T00:00:01+00:00");
    done.collected_context = Json{{"status", "done"}};
    save_record(h.paths, done, std::nullopt, 100);
    save_record(h.paths, make_record("n", "2026-01-01T00:00:02+00:00"), std::nullopt, 100);

    Json finished = {{"status", "complete"}, {"lines", 2}};
    // Each session gets the same call, and so does an unknown id. Only the first may change, and
    // none of the calls may throw.
    for (const char* id : {"c", "d", "n", "absent"}) finish_collected_context(h.paths, id, finished);

    EXPECT_EQ(read_full_record(h.paths, "c")->collected_context, finished);
    // The label has its own copy of the status, which must follow the details, or the listing
    // would go on showing the session as collecting.
    EXPECT_EQ(column(h.paths, "SELECT json_extract(label,'$.context_status') FROM sessions WHERE id=?1", "c"),
              "complete");
    EXPECT_EQ(read_full_record(h.paths, "d")->collected_context, (Json{{"status", "done"}}));
    EXPECT_FALSE(read_full_record(h.paths, "n")->collected_context);

    // This setter does not ask whether the context is still collecting: d was done and is changed
    // all the same.
    set_label_context_status(h.paths, "d", std::string("interrupted"));
    // Newest first the order is n, d, c, so index 1 is d.
    EXPECT_EQ(list_records(h.paths)[1].context_status, "interrupted");
}

TEST(Store, EligibleDictations) {
    StoreHome h;
    // The change is applied to the record before it is saved, so each session states only how it
    // differs from a plain dictation.
    auto save = [&](const char* id, const char* at, auto&& change) {
        auto r = make_record(id, at);
        change(r);
        save_record(h.paths, r, std::nullopt, 100);
    };
    auto nothing = [](SessionRecord&) {};
    save("g3", "2026-01-01T00:00:01+00:00", nothing);
    save("g2", "2026-01-01T00:00:02+00:00", nothing);
    save("g1", "2026-01-01T00:00:03+00:00", nothing);
    save("replay", "2026-01-01T00:00:04+00:00", [](SessionRecord& r) { r.context = Json{{"replay", true}}; });
    save("incomplete", "2026-01-01T00:00:05+00:00", [](SessionRecord& r) { r.status = "incomplete"; });
    save("action", "2026-01-01T00:00:06+00:00",
         [](SessionRecord& r) { r.mode = protocol::SessionMode::Execution; });

    // The three newest sessions are not eligible, yet a limit of 3 still finds three: the limit
    // counts matches, not the rows looked at.
    EXPECT_EQ(ids(recent_eligible_dictations(h.paths, std::nullopt, 3)), (std::vector<std::string>{"g1", "g2", "g3"}));
    // The named session is left out before the limit applies, so two are left and the call returns
    // fewer than asked for.
    EXPECT_EQ(ids(recent_eligible_dictations(h.paths, std::string("g1"), 3)), (std::vector<std::string>{"g2", "g3"}));
    EXPECT_TRUE(recent_eligible_dictations(h.paths, std::nullopt, 0).empty());
    EXPECT_EQ(latest_eligible_dictation(h.paths, std::string("g1"))->id, "g2");
}

TEST(Store, DeleteLeavesTheArchiveForPruning) {
    StoreHome h;
    save_record(h.paths, make_record("a", "2026-01-01T00:00:00+00:00"), std::nullopt, 100);
    test::write_file(audio_path(h.paths, "a"), "x");
    delete_record(h.paths, "a");
    // Deleting an id that is already gone is no error.
    delete_record(h.paths, "a");
    EXPECT_EQ(count_rows(h.paths), 0);
    // Deleting the row only makes the recording an orphan. It stays on disk until the next prune
    // sweeps the archive.
    EXPECT_TRUE(fs::exists(audio_path(h.paths, "a")));
    prune_records(h.paths, 100);
    EXPECT_FALSE(fs::exists(audio_path(h.paths, "a")));
}

TEST(Store, ExportCommandPrintsTheIndentedArray) {
    StoreHome h;
    ::testing::internal::CaptureStdout();
    export_history_command(h.paths);
    // An empty history still prints a valid JSON array.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[]\n");

    save_record(h.paths, make_record("old", "2026-01-01T00:00:00+00:00"), std::nullopt, 100);
    save_record(h.paths, make_record("new", "2026-01-02T00:00:00+00:00"), std::nullopt, 100);
    ::testing::internal::CaptureStdout();
    export_history_command(h.paths);
    std::string out = ::testing::internal::GetCapturedStdout();
    // Refuse turns a key printed twice into a failure here, where an ordinary parse would quietly
    // keep one of the two.
    auto parsed = parse_json(out, DuplicateKeys::Refuse);
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0]["id"], "new");
    // Printing the parsed value again must give the same bytes, so the output has exactly the
    // layout of dump_pretty plus one line break at the end.
    EXPECT_EQ(out, dump_pretty(parsed) + "\n");
    // Pins the indent to two spaces a level: the session's brace stands at two, its keys at four.
    EXPECT_NE(out.find("\n  {\n    \"audio_retained\": false,"), std::string::npos);
}

// A row another program wrote that Kivo cannot read costs only itself: the
// start-up's listing and the export go on with the rest and say which row
// and why; a read of that one session answers its own error.
TEST(Store, AnUnreadableRowIsSkippedByTheListingAndTheExportAndNamedByItsRead) {
    // Each entry spoils the label in its own way and gets a new home, so no kind of damage can
    // hide behind another.
    for (const auto& [name, sql] : unreadable_labels()) {
        SCOPED_TRACE(name);
        StoreHome h;
        save_record(h.paths, make_record("a", "2026-01-01T00:00:01+00:00"), std::nullopt, 100);
        save_record(h.paths, make_record("b", "2026-01-01T00:00:02+00:00"), std::nullopt, 100);
        save_record(h.paths, make_record("c", "2026-01-01T00:00:03+00:00"), std::nullopt, 100);
        // b lies between c and a in the listing, so a reader that stopped at the bad row would
        // never reach a.
        spoil_label(h.paths, "b", sql);

        std::vector<UnreadableRow> skipped;
        auto skip = [&](UnreadableRow row) { skipped.push_back(std::move(row)); };
        EXPECT_EQ(ids(list_records(h.paths, skip)), (std::vector<std::string>{"c", "a"}));
        ASSERT_EQ(skipped.size(), 1u);
        EXPECT_EQ(skipped[0].id, "b");
        EXPECT_FALSE(skipped[0].error.empty());
        // Copied now because the list is cleared below; the listing without a listener must throw
        // this very text.
        const auto why = skipped[0].error;

        // The export leaves out what the list leaves out, whatever makes the
        // row unreadable.
        skipped.clear();
        auto exported = export_history(h.paths, skip);
        ASSERT_EQ(exported.size(), 2u);
        EXPECT_EQ(exported.front()["id"], "c");
        EXPECT_EQ(exported.back()["id"], "a");
        ASSERT_EQ(skipped.size(), 1u);
        EXPECT_EQ(skipped[0].id, "b");

        // Without a listener, as before: the first bad row ends the listing.
        EXPECT_EQ(error_of([&] { list_records(h.paths); }), why);
        // Reading one session names it and puts the cause in brackets. Its neighbour a, on the
        // next line, still reads normally.
        EXPECT_TRUE(error_of([&] { read_full_record(h.paths, "b"); }).starts_with("Session b could not be read ("));
        EXPECT_EQ(read_full_record(h.paths, "a")->id, "a");
    }
}

// What keeps the history file from being used, as the user reads it: the
// file, the cause and the way out.
TEST(Store, HistoryErrorsNameTheFileTheCauseAndTheWayOut) {
    StoreHome h;
    const std::string file = (h.paths.data_dir / "history.sqlite3").string();
    struct Case {
        const char* name;
        // Prepares the empty data folder so that the listing which follows cannot open the
        // history.
        std::function<void()> damage;
        std::string expected;
    };
    const Case cases[] = {
        {"not a database", [&] { test::write_file(file, std::string(4096, 'x')); },
         file + " is damaged (file is not a database); move it away to start with an empty history"},
        {"a folder as its log",
         [&] {
             save_record(h.paths, make_record("a", "2026-01-01T00:00:00+00:00"), std::nullopt, 100);
             // The database itself is sound here; a folder where SQLite expects its log file is
             // enough to make the open fail.
             std::filesystem::create_directory(file + "-wal");
         },
         file + " cannot be opened (unable to open database file); it, " + file + "-wal and " + file +
             "-shm must be plain files Kivo may read and write; move them away to start with an empty history"},
        {"newer",
         [&] {
             save_record(h.paths, make_record("a", "2026-01-01T00:00:00+00:00"), std::nullopt, 100);
             // A version above the one Kivo writes marks the file as coming from a newer release,
             // so it is refused and not read on trial.
             database::open(h.paths).set_user_version(2);
         },
         file + ": History database was created by a newer Kivo version; run that version, or move the file away "
                "to start with an empty history"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears away what the previous case damaged; otherwise its folder or file would decide
        // the next result.
        std::filesystem::remove_all(h.paths.data_dir);
        config::ensure_private_dir(h.paths.data_dir);
        c.damage();
        try {
            list_records(h.paths);
            // Reached only if the listing opened the damaged history. ADD_FAILURE does not throw,
            // so the catch below is not entered by it.
            ADD_FAILURE() << "opened";
        } catch (const std::exception& e) {
            EXPECT_EQ(database::history_error(h.paths, e).message(), c.expected);
        }
    }
    // The causes SQLite reports, each with its way out.
    const std::pair<int, std::string> failures[] = {
        {5, file + " is locked by another program (database is locked); close that program or end its open "
                   "transaction"},
        {8, file + " is not writable (attempt to write a readonly database); give Kivo write permission on it and its "
                   "folder"},
        {13, file + " could not be written (database or disk is full); free some disk space"},
    };
    // Entry i belongs to failures[i], so both lists must keep the same order. The codes are
    // SQLite's own: 5 is SQLITE_BUSY, 8 SQLITE_READONLY and 13 SQLITE_FULL.
    const char* messages[] = {"database is locked", "attempt to write a readonly database", "database or disk is full"};
    for (std::size_t i = 0; i < std::size(failures); ++i) {
        sqlite::Failure failure(messages[i], failures[i].first);
        // The failure is wrapped first, as a caller would do it. The words of the wrap are absent
        // from the result, which shows that the message is chosen by the SQLite failure
        // underneath.
        EXPECT_EQ(database::history_error(h.paths, failure.wrap("could not save")).message(), failures[i].second);
        // Of the three, only code 5 counts as a lock; a read-only file and a full disk do not.
        EXPECT_EQ(database::is_locked(failure), failures[i].first == 5);
    }
    // Kivo's own open of the file, as a user without write permission meets it.
    EXPECT_EQ(database::history_error(h.paths, system_error("could not open history database", EACCES)).message(),
              file + " cannot be opened (Permission denied); it, " + file + "-wal and " + file +
                  "-shm must be plain files Kivo may read and write; move them away to start with an empty history");
}

}  // namespace
}  // namespace kivo::store
