#include <gtest/gtest.h>

#include "config/paths.hpp"
#include "store/database.hpp"
#include "store/history_record.hpp"
#include "store/store.hpp"
#include "support/support.hpp"

namespace kivo::store {
namespace {

const std::string kToken = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";

SessionRecord record_with_secrets() {
    auto r = SessionRecord::create("s1", config::Settings::defaults(),
                                          Json{{"delivered_text", "Bearer abcdefghijklmnop"}});
    r.raw_text = "my token " + kToken;
    r.corrected_text = "My token " + kToken + ".";
    r.error = "failed with password=hunter22x";
    r.collected_context = Json{{"status", "done"}, {"lines", {kToken}}};
    r.screen_vocabulary = Json::array({kToken});
    r.stt_metadata = Json{{"raw", kToken}};
    r.llm_request = Json{{"input", kToken}};
    r.llm_response = Json{{"output", kToken}};
    r.bookmark_comment = kToken;
    r.execution_plan = Json{{"call", kToken}};
    r.execution_result = Json{{"ok", true}, {"report", kToken}};
    return r;
}

TEST(HistoryRecord, MasksTranscriptsContextAndExchangesDropsMetadata) {
    auto original = record_with_secrets();
    auto copy = history_record(original);

    EXPECT_EQ(copy.raw_text, "my token [redacted]");
    EXPECT_EQ(copy.corrected_text, "My token [redacted].");
    EXPECT_EQ(copy.error, "failed with [redacted]");
    EXPECT_EQ(copy.context, (Json{{"delivered_text", "[redacted]"}}));
    EXPECT_EQ(copy.collected_context, (Json{{"status", "done"}, {"lines", {"[redacted]"}}}));
    EXPECT_EQ(copy.screen_vocabulary, Json::array({"[redacted]"}));
    EXPECT_FALSE(copy.stt_metadata.has_value()) << "a secret in the transcript drops the metadata";
    EXPECT_EQ(copy.llm_request, (Json{{"input", "[redacted]"}}));
    EXPECT_EQ(copy.llm_response, (Json{{"output", "[redacted]"}}));
    // Left as they are: the user's own comment and the voice-action documents.
    EXPECT_EQ(copy.bookmark_comment, kToken);
    EXPECT_EQ(copy.execution_plan, original.execution_plan);
    EXPECT_EQ(copy.execution_result, original.execution_result);
    // The input is not changed.
    EXPECT_EQ(original.raw_text, "my token " + kToken);
}

TEST(HistoryRecord, CleanTranscriptKeepsMaskedMetadata) {
    auto r = record_with_secrets();
    r.raw_text = "hello";
    r.corrected_text.reset();
    auto copy = history_record(r);
    EXPECT_EQ(copy.stt_metadata, (Json{{"raw", "[redacted]"}}));
}

TEST(HistoryRecord, RedactionOffKeepsEverything) {
    auto r = record_with_secrets();
    r.settings.redaction_enabled = false;
    EXPECT_EQ(history_record(r).to_json(), r.to_json());
}

TEST(HistoryRecord, SavedRecordLeavesNoSecretOrFocusedTextInTheFile) {
    test::TempHome home;
    config::Paths paths{home.config_dir(), home.data_dir(), home.runtime_dir()};
    auto r = SessionRecord::create(
        "s1", config::Settings::defaults(),
        Json{{"focused_text", "the field said topsecretfield"}, {"focused_text_latest", "topsecretfield"},
             {"edit_observation", {{"after", "topsecretfield"}}}, {"action_target", "kitty"}});
    r.raw_text = "log in with password=hunter22x please";
    r.audio_retained = false;
    save_session_record(paths, history_record(r), std::nullopt, 200, true);

    auto bytes = test::read_file(paths.data_dir / "history.sqlite3");
    EXPECT_EQ(bytes.find("hunter22x"), std::string::npos);
    EXPECT_EQ(bytes.find("topsecretfield"), std::string::npos);

    auto db = database::open(paths);
    auto stmt = db.prepare("SELECT search FROM sessions WHERE id='s1'");
    ASSERT_TRUE(stmt.step());
    EXPECT_EQ(stmt.text(0), "log in with [redacted] please\n\n");
}

}  // namespace
}  // namespace kivo::store
