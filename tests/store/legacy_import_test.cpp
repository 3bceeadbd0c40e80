/*
 * Checks the import of older JSON files, which happens when a store without a database is first
 * used. Each test writes records, settings revisions, diagnostics or performance lines into the
 * data directory, then reads through the ordinary store functions and looks at the tables.
 * Warnings must exist before that first read, because the import and its log events happen during
 * it.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "core/log.hpp"
#include "helpers.hpp"
#include "store/performance.hpp"
#include "store/store.hpp"

namespace kivo::store {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Collects the warning event names raised while it lives.
class Warnings {
public:
    Warnings() {
        log::install_writer(
            [this](std::string_view line) {
                auto event = parse_json(line, DuplicateKeys::KeepLast);
                // The lock guards the names in case events are raised on another thread; names()
                // takes the same lock and hands out a copy.
                std::lock_guard lock(mutex_);
                names_.push_back(event["fields"]["message"].get<std::string>());
            },
            "kivo=warn");
    }
    // The writer holds a pointer to this object, so it must be gone before the members are
    // destroyed. A destructor body runs before that happens.
    ~Warnings() { log::uninstall_writer(); }
    std::vector<std::string> names() {
        std::lock_guard lock(mutex_);
        return names_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> names_;
};

// Leaves out the settings so that each test can choose where they come from: the record itself, a
// revision file or an inline part.
Json legacy(const std::string& id) {
    Json r = make_record(id, "2026-01-01T00:00:00+00:00").to_json();
    r.erase("settings");
    return r;
}

std::string performance_line(const std::string& id) {
    return dump_compact(PerformanceRecord::from_session(make_record(id, "2026-01-01T00:00:00+00:00"), "cold").to_json());
}

std::vector<std::string> skips(const config::Paths& paths) {
    return column_texts(paths, "SELECT id FROM legacy_import_skips ORDER BY id");
}

TEST(LegacyImport, TakesOverGoodFilesSkipsTheRestAndStillCreatesTheDatabase) {
    StoreHome h;
    auto data = h.paths.data_dir;
    Json good = legacy("good");
    good["settings"] = config::Settings::defaults().to_json();
    // The stored label takes its context status from collected_context, so "done" must win over
    // this value, and the export drops the key.
    good["context_status"] = "stale";
    good["collected_context"] = {{"status", "done"}};
    test::write_file(data / "records" / "good.json", good.dump());
    test::write_file(data / "records" / "broken.json", "{\"id\":\"broken\",");
    test::write_file(data / "records" / "notes.txt", "not a record");
    // The file name says x and the record says y, so it is skipped under the name of the file.
    test::write_file(data / "records" / "x.json", legacy("y").dump());
    test::write_file(data / "records" / "with space.json", legacy("with space").dump());
    fs::create_directories(data / "records" / "unreadable.json");  // cannot be read as a file
    // Stored verbatim: the leading blank shows the line is not re-serialised.
    const std::string p1 = " " + performance_line("p1");
    // Blank lines are passed over without a warning. Two lines are invalid, one for its missing
    // fields and one for a byte that is not UTF-8. The carriage return after p1 is not stored, and
    // p2 is read although no line feed ends it.
    test::write_file(data / "performance.jsonl", "\n" + p1 + "\r\n  \n{\"bad\":1}\n" +
                                                     "{\"session_id\":\"\xff\"}\n" + performance_line("p2"));

    Warnings warnings;
    auto exported = export_history(h.paths);
    ASSERT_EQ(exported.size(), 1u);
    EXPECT_EQ(exported[0]["id"], "good");
    EXPECT_EQ(exported[0]["settings"]["stt_backend"], "openrouter");
    EXPECT_FALSE(exported[0].contains("context_status"));
    EXPECT_EQ(column(h.paths, "SELECT json_extract(label,'$.context_status') FROM sessions WHERE id=?1", "good"),
              "done");

    EXPECT_EQ(skips(h.paths), (std::vector<std::string>{"broken", "unreadable", "x"}));
    // Four files are counted but three are named in the table: "with space" is no valid session
    // id, so it is counted and warned about without a row. notes.txt is not counted, as it is no
    // .json file.
    EXPECT_EQ(column(h.paths, "SELECT value FROM metadata WHERE key=?1", "skipped_records"), "4");
    auto perf = list_performance_records(h.paths, 10);
    ASSERT_EQ(perf.size(), 2u);
    EXPECT_EQ(perf[0].session_id, "p2");
    EXPECT_EQ(column(h.paths, "SELECT payload FROM performance WHERE sequence=1 AND ?1=?1", "x"), p1);

    auto names = warnings.names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "legacy_history_record_not_imported"), 4);
    EXPECT_EQ(std::count(names.begin(), names.end(), "invalid_performance_history_line"), 2);

    // Deleting the database imports the same files again.
    fs::remove(data / "history.sqlite3");
    EXPECT_EQ(export_history(h.paths).size(), 1u);
}

TEST(LegacyImport, SettingsFromRevisionOrInlineAndDiagnostics) {
    StoreHome h;
    auto data = h.paths.data_dir;
    std::string revision(64, 'a');
    Json document = config::Settings::defaults().to_json();
    document["retention_limit"] = 42;
    test::write_file(data / "settings-revisions" / (revision + ".json"), document.dump());

    Json by_revision = legacy("rev");
    by_revision["settings_revision"] = revision;
    test::write_file(data / "records" / "rev.json", by_revision.dump());
    test::write_file(data / "diagnostics" / "rev.json",
                     Json{{"id", "rev"}, {"llm_request", {{"model", "m"}}}, {"stt_metadata", nullptr}}.dump());

    Json by_inline = legacy("inl");
    // This revision is one character short of the 64 used above and has no file, so the settings
    // come from settings_inline. That part names a single field and the rest take their defaults.
    by_inline["settings_revision"] = std::string(63, 'a');
    by_inline["settings_inline"] = {{"history_enabled", false}};
    test::write_file(data / "records" / "inl.json", by_inline.dump());
    // The id inside differs from the file name, so these diagnostics are left out with a warning,
    // while the record itself is still imported.
    test::write_file(data / "diagnostics" / "inl.json", Json{{"id", "other"}, {"llm_request", 1}}.dump());

    Json with_settings = legacy("own");
    with_settings["settings"] = config::Settings::defaults().to_json();
    test::write_file(data / "records" / "own.json", with_settings.dump());
    test::write_file(data / "diagnostics" / "own.json", Json{{"id", "own"}, {"llm_request", 1}}.dump());

    Warnings warnings;
    auto rev = read_full_record(h.paths, "rev");
    ASSERT_TRUE(rev);
    EXPECT_EQ(rev->settings.retention_limit, 42u);
    EXPECT_EQ(rev->settings.stt_backend, "openrouter");
    EXPECT_EQ(rev->llm_request, (Json{{"model", "m"}}));

    auto inl = read_full_record(h.paths, "inl");
    EXPECT_FALSE(inl->settings.history_enabled);
    EXPECT_EQ(inl->settings.retention_limit, config::Settings::defaults().retention_limit);
    EXPECT_FALSE(inl->llm_request);
    EXPECT_FALSE(read_full_record(h.paths, "own")->llm_request) << "a record with settings reads no diagnostics";

    auto names = warnings.names();
    // One warning in all: the mismatched diagnostics raise it, and the unread ones of "own" raise
    // none.
    EXPECT_EQ(names, std::vector<std::string>{"legacy_history_diagnostics_not_imported"});
}

}  // namespace
}  // namespace kivo::store
