/*
 * Checks the rules that turn a pipeline outcome into the fields of a session record, the notice
 * the user sees or the page to open. Most tests start from a fresh record, apply one outcome and
 * often apply a second one to the same record, because what matters is which earlier values
 * survive. Speech times already known are kept by fallbacks and failures, while correction times
 * and errors come from the latest outcome. The remaining tests cover plain lookups: the page of a
 * command, the replay mark and the dictation a spoken review starts from. No engine, desktop or
 * server is involved.
 */
#include <gtest/gtest.h>

#include "daemon/engine/completion/rules.hpp"
#include "store/layout.hpp"
#include "store/session_record.hpp"

namespace kivo::daemon::engine::completion {
namespace {

store::SessionRecord record() { return store::SessionRecord::create("s-1", config::Settings{}, Json{{"replay", true}}); }

// The stale corrected text is set beforehand to show that it is cleared: a held transcript must
// not appear beside a correction of something else. The raw text keeps its trailing space, and the
// reason is placed inside the longer message.
TEST(IncompleteSpeech, HeldWithTheReasonAndNothingDelivered) {
    auto r = record();
    r.corrected_text = "stale";
    record_incomplete(r, {"Hello ", "Soniox stream closed before a finished response", 2100}, 35);
    EXPECT_EQ(r.raw_text, "Hello ");
    EXPECT_EQ(r.corrected_text, std::nullopt);
    EXPECT_EQ(r.status, "incomplete");
    EXPECT_EQ(r.error,
              "Incomplete transcript: Soniox stream closed before a finished response. Review and copy the "
              "recovered words, or cancel to discard. Nothing was pasted or executed.");
    EXPECT_EQ(r.delivery, "not_attempted");
    EXPECT_EQ(r.stt_ms, 2100u);
    EXPECT_EQ(r.stt_after_stop_ms, 35u);
    EXPECT_EQ(r.stop_to_ready_ms, std::nullopt);

    // The second call on the same record replaces the 35 by nothing, so this time is assigned as
    // given and no earlier value is kept.
    record_incomplete(r, {"Hi", "x", 1}, std::nullopt);
    EXPECT_EQ(r.stt_after_stop_ms, std::nullopt);
}

// The first failure fills an empty record, so its 800 ms are taken. The second carries 5 ms and
// leaves the 800 in place.
TEST(Fallback, RecordsTheErrorKeepsAKnownSttTimeAndNoticesOnlyUntimedFailures) {
    auto r = record();
    pipeline::result::Fallback failed{"Hello world.", "Cerebras correction returned HTTP 503", 800, 120, false};
    record_fallback(r, failed);
    EXPECT_EQ(r.status, "fallback");
    EXPECT_EQ(r.error, "Cerebras correction returned HTTP 503; original transcript used");
    EXPECT_EQ(r.stt_ms, 800u);
    EXPECT_EQ(r.correction_ms, 120u);
    EXPECT_EQ(fallback_notice(failed), "Correction failed — using original transcript.");

    auto timed = failed;
    timed.timed_out = true;
    timed.stt_ms = 5;
    record_fallback(r, timed);
    EXPECT_EQ(r.stt_ms, 800u);  // the stream's own time stays
    // A timeout gives no notice here, though record_fallback() has still written it to the record.
    EXPECT_EQ(fallback_notice(timed), std::nullopt);

    // The composer gets the bare error, without the "; original transcript used" that the record
    // adds. The uncorrected words go along as the text, and the 120 ms are carried over.
    EXPECT_EQ(composer_fallback(failed, "c-1"),
              (pipeline::result::ComposerEdit{"c-1", std::nullopt, 120, "", "Hello world.",
                                              "Cerebras correction returned HTTP 503", false}));
}

// Two failures on one record. The first finds no speech times: the payload has none to give, so
// `stt_ms` stays empty, while the 12 ms after the stop are taken.
TEST(Failure, TakesTheSttTimeOnlyWhenNoneWasRecorded) {
    auto r = record();
    record_failure(r, {std::nullopt, 30, "Soniox key is not configured; no text was pasted"}, 12);
    EXPECT_EQ(r.status, "error");
    EXPECT_EQ(r.error, "Soniox key is not configured; no text was pasted");
    EXPECT_EQ(r.stt_after_stop_ms, 12u);
    EXPECT_EQ(r.stt_ms, std::nullopt);
    EXPECT_EQ(r.correction_ms, 30u);

    // With 700 and 9 already recorded, the payload's 100 and the argument 50 are both ignored. The
    // correction time follows the opposite rule and goes from 30 back to empty.
    r.stt_ms = 700;
    r.stt_after_stop_ms = 9;
    record_failure(r, {100, std::nullopt, "Service stopped"}, 50);
    EXPECT_EQ(r.stt_ms, 700u);
    EXPECT_EQ(r.stt_after_stop_ms, 9u);
    EXPECT_EQ(r.correction_ms, std::nullopt);  // the payload's, also when absent
}

// The recorded 400 ms win over the payload's 900, while the correction time had no value and
// becomes 70. The second call then replaces the error of the first on the same record.
TEST(ExecutionFailure, KeepsKnownTimesAndSaysWhatStopped) {
    auto r = record();
    r.stt_ms = 400;
    record_execution_failure(r, {900, 70, "Execution planning timed out; no actions ran"});
    EXPECT_EQ(r.status, "execution_error");
    EXPECT_EQ(r.error, "Execution planning timed out; no actions ran");
    EXPECT_EQ(r.stt_ms, 400u);
    EXPECT_EQ(r.correction_ms, 70u);
    record_unexpected_execution_result(r);
    EXPECT_EQ(r.error, "Unexpected execution result; no output delivered.");
}

// A command that has a page yields its path, its status and the words for a page that does not
// open. An ordinary dictation yields nullopt, so callers have to test the result before they use
// it.
TEST(PageCommand, EachCommandItsPageAndWords) {
    EXPECT_STREQ(page_command(pipeline::result::SettingsCommand{})->open_error,
                 "Could not open settings; use kivo settings");
    EXPECT_STREQ(page_command(pipeline::result::HistoryCommand{})->path, "/history");
    EXPECT_EQ(protocol::wire_name(page_command(pipeline::result::FeedbackCommand{"hi"})->status), "feedback_command");
    EXPECT_EQ(page_command(pipeline::result::Dictation{}), std::nullopt);
}

TEST(ContinueFailedMessage, CarriesTheStartError) {
    EXPECT_EQ(continue_failed_message("Microphone is busy"), "Could not continue recording: Microphone is busy");
}

// The mark is the member's presence, so {"replay": false} still counts as a replay. A null context
// is accepted as well and simply is none.
TEST(IsReplay, TheMemberMarksItWhateverItsValue) {
    EXPECT_TRUE(is_replay(Json{{"replay", true}}));
    EXPECT_TRUE(is_replay(Json{{"replay", false}}));
    EXPECT_FALSE(is_replay(Json::object()));
    EXPECT_FALSE(is_replay(Json()));
}

TEST(SpokenReview, StartsFromTheNewestOtherDictationWithACorrectedText) {
    // The defaults describe a row that can be reviewed, so that each call below spells out just
    // what makes its row unfit.
    auto label = [](std::string id, std::optional<std::string> corrected, std::string status = "output_attempted",
                    protocol::SessionMode mode = protocol::SessionMode::Dictation) {
        store::layout::LabelRecord l;
        l.id = std::move(id);
        l.mode = mode;
        l.status = std::move(status);
        l.raw_text = "raw words";
        l.corrected_text = std::move(corrected);
        l.context = Json::object();
        return l;
    };
    // Walking down from the top, the rows are passed over for these reasons in turn: the current
    // session, a text of white space, no corrected text, an incomplete status, and a mode other
    // than dictation. "earlier" is the first that fits, and "oldest" shows that the search stops
    // there.
    const std::vector<store::layout::LabelRecord> newest_first = {
        label("current", "Correction."),
        label("blank", " \n "),
        label("none", std::nullopt),
        label("incomplete", "Half", "incomplete"),
        label("action", "Open Firefox", "output_attempted", protocol::SessionMode::Execution),
        label("earlier", "Hello world."),
        label("oldest", "Older words."),
    };
    const auto* found = review_source(newest_first, "current");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->id, "earlier");
    EXPECT_EQ(review_source(newest_first, "other")->id, "current") << "only the current session is left out";
    // The first five rows are exactly the unfit ones, so the result is null, as it is for an empty
    // list.
    EXPECT_EQ(review_source({newest_first.begin(), newest_first.begin() + 5}, "current"), nullptr);
    EXPECT_EQ(review_source({}, "current"), nullptr);
}

}  // namespace
}  // namespace kivo::daemon::engine::completion
