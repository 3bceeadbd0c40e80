/*
 * Checks the timing records kept beside the sessions. PerformanceRecord::from_session copies
 * values out of a session and its settings, append_performance_record stores them as JSON text in
 * the performance table, and list_performance_records parses them back, newest first. Some tests
 * write payloads straight into the table, to show how rows with missing or extra fields are read.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "store/performance.hpp"
#include "store/store.hpp"

namespace kivo::store {
namespace {

using namespace testing;
namespace fs = std::filesystem;

PerformanceRecord sample(const std::string& id) {
    auto r = make_record(id, "2026-01-01T00:00:00+00:00");
    return PerformanceRecord::from_session(r, "warm");
}

TEST(Performance, FromSessionTakesModelsFromTheSnapshotByMode) {
    auto r = make_record("s", "2026-01-01T00:00:00+00:00");
    // Gives the two modes different models and reasoning levels, so a value taken from the wrong
    // pair would show.
    r.settings.llm_model = "dictation-model";
    r.settings.correction_reasoning = "low";
    r.settings.execution_model = "action-model";
    r.settings.execution_reasoning = "high";
    r.status = "output_attempted";
    r.delivery = "paste_attempted";
    r.stt_ms = 40;
    r.correction_decision = confidence::CorrectionDecision{1, 0.8, true, "all_text_tokens_above_threshold", 2, 0.9, 0, 0};

    auto p = PerformanceRecord::from_session(r, "cold");
    EXPECT_EQ(p.llm_model, "dictation-model");
    EXPECT_EQ(p.correction_reasoning, "low");
    EXPECT_FALSE(p.audio_duration_ms) << "a duration of 0 is no duration";

    auto o = p.to_json();
    std::vector<std::string> keys;
    for (const auto& [key, value] : o.items()) keys.push_back(key);
    // All 25 keys are expected in this order. Fields without a value are written as null, as
    // stt_mode shows below, so every row has the same shape.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "schema_version", "session_id", "timestamp", "app_version", "build_revision", "capture_mode",
                        "audio_duration_ms", "stt_backend", "websocket_connect_ms", "first_partial_ms",
                        "stt_after_stop_ms", "stt_model", "stt_mode", "llm_model", "correction_reasoning", "outcome",
                        "delivery", "capture_start_ms", "finalize_ms", "stt_ms", "correction_ms",
                        "correction_decision", "paste_ms", "stop_to_ready_ms", "stop_to_output_ms"}));
    EXPECT_EQ(o["schema_version"], 1);
    EXPECT_EQ(o["app_version"], "0.2.276");
    EXPECT_EQ(o["build_revision"], "cdb589045c3a");
    EXPECT_EQ(o["stt_backend"], "soniox");
    EXPECT_EQ(o["stt_model"], "stt-rt-v5");
    EXPECT_TRUE(o["stt_mode"].is_null());
    EXPECT_EQ(o["outcome"], "output_attempted");
    EXPECT_EQ(o["stt_ms"], 40);
    EXPECT_EQ(o["correction_decision"]["reason"], "all_text_tokens_above_threshold");

    // Reuses the session with just the mode and duration changed, so the new model and reasoning
    // can come only from the mode.
    r.mode = protocol::SessionMode::Execution;
    r.duration_ms = 1234;
    p = PerformanceRecord::from_session(r, "cold");
    EXPECT_EQ(p.llm_model, "action-model");
    EXPECT_EQ(p.correction_reasoning, "high");
    EXPECT_EQ(p.audio_duration_ms, 1234u);
}

TEST(Performance, AppendRefusesBadIdsWithoutTouchingTheDatabase) {
    StoreHome h;
    // The last id is a letter outside ASCII: two bytes in UTF-8, and refused like the punctuation.
    for (std::string id : {std::string(129, 'a'), std::string("a.b"), std::string("a/b"), std::string("a b"),
                           std::string("\xc3\xa9")}) {
        EXPECT_EQ(error_of([&] { append_performance_record(h.paths, sample(id)); }), "invalid session id");
    }
    // The id is checked before the database is opened, since opening would have created the file.
    EXPECT_FALSE(fs::exists(h.paths.data_dir / "history.sqlite3"));
}

TEST(Performance, AppendAndListNewestFirst) {
    StoreHome h;
    EXPECT_TRUE(list_performance_records(h.paths, 10).empty());
    append_performance_record(h.paths, sample("a"));
    // The same session may be recorded twice. Rows are told apart by their sequence, not by the
    // session id, so three appends give 1, 2 and 3.
    append_performance_record(h.paths, sample("a"));
    append_performance_record(h.paths, sample("b"));
    auto listed = list_performance_records(h.paths, 2);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].session_id, "b");
    EXPECT_EQ(listed[1].session_id, "a");
    EXPECT_TRUE(list_performance_records(h.paths, 0).empty());
    // The helper binds a value to ?1, and ?1=?1 uses it up without leaving out a row.
    EXPECT_EQ(column(h.paths, "SELECT group_concat(sequence) FROM performance WHERE ?1=?1", "x"), "1,2,3");
    // Reading a payload and writing it again gives the same text, so no field is lost or reordered
    // on the way.
    EXPECT_EQ(dump_compact(listed[0].to_json()),
              column(h.paths, "SELECT payload FROM performance WHERE sequence=3 AND ?1=?1", "x"));

    // Pruning and deleting sessions leave the timing rows alone.
    prune_records(h.paths, 0);
    EXPECT_EQ(list_performance_records(h.paths, 10).size(), 3u);
}

TEST(Performance, StoredPayloadsReadWithDefaultsOrFailTheListing) {
    StoreHome h;
    // Has the fields a payload cannot do without, plus one unknown key. The absent stt_backend
    // reads as "openrouter", other absent fields read as null, and the unknown key is dropped.
    Json old = {{"schema_version", 1}, {"session_id", "old"}, {"timestamp", "2025-01-01T00:00:00+00:00"},
                {"app_version", "0.1.0"}, {"capture_mode", "cold"}, {"stt_model", "m"}, {"llm_model", "l"},
                {"correction_reasoning", "r"}, {"outcome", "held"}, {"delivery", "uncertain"}, {"extra", 1}};
    // Goes round append_performance_record, which takes a complete record and so could not store a
    // payload with fields missing.
    database::open(h.paths).prepare("INSERT INTO performance(payload) VALUES (?1)").bind_text(1, old.dump()).run();
    auto listed = list_performance_records(h.paths, 10);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].stt_backend, "openrouter");
    auto again = listed[0].to_json();
    EXPECT_EQ(again.size(), 25u);
    EXPECT_FALSE(again.contains("extra"));
    EXPECT_TRUE(again["stt_mode"].is_null() && again["paste_ms"].is_null() && again["build_revision"].is_null());

    old.erase("delivery");
    database::open(h.paths).prepare("INSERT INTO performance(payload) VALUES (?1)").bind_text(1, old.dump()).run();
    // One bad row fails the whole listing, even though the first row still reads well; the import,
    // by contrast, skips invalid lines.
    EXPECT_EQ(error_of([&] { list_performance_records(h.paths, 10); }), "missing field `delivery`");
    // A repeated key is reported ahead of the many missing fields, and is refused even though both
    // values are equal.
    EXPECT_EQ(error_of([] { PerformanceRecord::from_text(R"({"schema_version":1,"schema_version":1})"); }),
              "duplicate field `schema_version`");
}

}  // namespace
}  // namespace kivo::store
