// `kivo export-history` run as a user runs it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "helpers.hpp"
#include "store/performance.hpp"
#include "store/store.hpp"

namespace kivo::store {
namespace {

using namespace testing;

TEST(ExportHistoryCommand, FreshHomePrintsEmptyArrayThenRefusesANewerDatabase) {
    StoreHome h;
    auto result = test::run_kivo({"export-history"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "[]\n");
    auto file = h.paths.data_dir / "history.sqlite3";
    EXPECT_EQ(test::file_mode(file), 0600u);
    {
        auto db = sqlite::Connection::open(file, 1000);
        EXPECT_EQ(db.user_version(), 1);
        db.set_user_version(2);
    }
    result = test::run_kivo({"export-history"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("History database was created by a newer Kivo version"), std::string::npos)
        << result.err;
}

// A row another program wrote that Kivo cannot read is left out and named
// on standard error; the rest is exported and the command succeeds. A file
// that cannot be used is named with its cause.
TEST(ExportHistoryCommand, SkipsAnUnreadableRowAndNamesAnUnusableFile) {
    StoreHome h;
    save_record(h.paths, make_record("good", "2026-01-01T00:00:00+00:00"), std::nullopt, 100);
    save_record(h.paths, make_record("bad", "2026-01-02T00:00:00+00:00"), std::nullopt, 100);
    spoil_label(h.paths, "bad", unreadable_labels()[0].second);
    auto result = test::run_kivo({"export-history"});
    EXPECT_EQ(result.status, 0) << result.err;
    auto exported = parse_json(result.out, DuplicateKeys::Refuse);
    ASSERT_EQ(exported.size(), 1u);
    EXPECT_EQ(exported[0]["id"], "good");
    EXPECT_EQ(result.err, "Skipped session \"bad\": it could not be read (invalid JSON)\n");

    const auto file = h.paths.data_dir / "history.sqlite3";
    std::filesystem::remove(file.string() + "-wal");
    std::filesystem::remove(file.string() + "-shm");
    test::write_file(file, std::string(4096, 'x'));
    result = test::run_kivo({"export-history"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(file.string() +
                              " is damaged (file is not a database); move it away to start with an empty history"),
              std::string::npos)
        << result.err;
}

TEST(ExportHistoryCommand, NeverOpensTheDatabaseThroughALink) {
    StoreHome h;
    config::ensure_private_dir(h.paths.data_dir);
    auto file = h.paths.data_dir / "history.sqlite3";
    auto outside = h.home.home() / "outside.db";
    test::write_file(outside, "not yours");
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
    const std::string refusal = file.string() + " is a symbolic link; Kivo does not open its own files through links";

    std::filesystem::create_symlink(outside, file);
    auto result = test::run_kivo({"export-history"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(refusal), std::string::npos) << result.err;
    EXPECT_EQ(test::file_mode(outside), 0644u);
    EXPECT_EQ(test::read_file(outside), "not yours");

    // A dangling link creates nothing where it points.
    std::filesystem::remove(file);
    std::filesystem::create_symlink(h.home.home() / "created.db", file);
    result = test::run_kivo({"export-history"});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(refusal), std::string::npos) << result.err;
    EXPECT_FALSE(std::filesystem::exists(h.home.home() / "created.db"));
}

TEST(ExportHistoryCommand, LegacyHistoryIsTakenOverDespiteBadFiles) {
    StoreHome h;
    auto data = h.paths.data_dir;
    auto record = make_record("legacy-1", "2025-06-01T08:00:00+00:00", "from the old days");
    test::write_file(data / "records" / "legacy-1.json", dump_compact(record.to_json()));
    test::write_file(data / "records" / "legacy-2.json", "{\"id\":\"legacy-2\",\"status\":");
    test::write_file(data / "records" / "readme.txt", "not json at all");
    auto line = [](const char* id) {
        return dump_compact(PerformanceRecord::from_session(make_record(id, "2025-06-01T08:00:00+00:00"), "cold").to_json());
    };
    test::write_file(data / "performance.jsonl",
                     line("legacy-1") + "\n\n{oops\n{\"session_id\":\"caf\xe9\"}\n" + line("legacy-9") + "\n");

    auto result = test::run_kivo({"export-history"});
    ASSERT_EQ(result.status, 0) << result.err;
    auto exported = parse_json(result.out, DuplicateKeys::Refuse);
    ASSERT_EQ(exported.size(), 1u);
    EXPECT_EQ(exported[0]["id"], "legacy-1");
    EXPECT_EQ(exported[0]["raw_text"], "from the old days");
    EXPECT_EQ(column(h.paths, "SELECT id FROM legacy_import_skips WHERE id=?1", "legacy-2"), "legacy-2");
    EXPECT_EQ(column(h.paths, "SELECT count(*) FROM performance WHERE ?1=?1", "x"), "2");
    EXPECT_EQ(column(h.paths, "SELECT value FROM metadata WHERE key=?1", "skipped_records"), "1");
}

}  // namespace
}  // namespace kivo::store
