// `kivo export-history` run as a user runs it.

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "store/performance.hpp"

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
