/*
 * Tests the pipeline's decision rules by calling them directly with plain values, with no model,
 * stream or engine running. One group turns final texts, failures and composer revisions into the
 * PipelineResult that the engine acts on. Another picks the vocabulary and dictionary terms that
 * count, and a third settles whether correction is skipped. The last rule plans when each piece of
 * replayed audio is sent, with the caller keeping the position between calls.
 */
#include <gtest/gtest.h>

#include "composer/revise.hpp"
#include "daemon/engine/pipeline/rules.hpp"
#include "dictionary/dictionary.hpp"
#include "stt/stream.hpp"

namespace kivo::daemon::engine::pipeline {
namespace {

using namespace std::chrono_literals;

// The replay flag wins over the text, so a recording of the word "history" stays a dictation. A
// missing correction time is passed on as missing, not turned into 0.
TEST(FinalDictationResult, ReplayIsAlwaysDictationAndKeepsTheCorrectionTime) {
    EXPECT_EQ(final_dictation_result("history", 12, true), PipelineResult(result::Dictation{12, "history"}));
    EXPECT_EQ(final_dictation_result("Hello world.", std::nullopt, false),
              PipelineResult(result::Dictation{std::nullopt, "Hello world."}));
}

// A command must be the whole utterance, whatever its case and the punctuation or quotes around
// it, so "settings please" is dictated. Flag alone may carry more text, here after a colon, and a
// longer word such as "flagged" does not count.
TEST(FinalDictationResult, SpokenCommandsOutsideReplays) {
    EXPECT_EQ(final_dictation_result(" Settings. ", 7, false), PipelineResult(result::SettingsCommand{}));
    EXPECT_EQ(final_dictation_result("„History!“", 7, false), PipelineResult(result::HistoryCommand{}));
    EXPECT_EQ(final_dictation_result("…Flag: wrong term", 7, false),
              PipelineResult(result::FlagCommand{std::nullopt, "wrong term"}));
    EXPECT_EQ(final_dictation_result("Flag.", 7, false), PipelineResult(result::FlagCommand{}));
    for (const char* text : {"settings please", "Correction.", "Correction—", "flagged"})
        EXPECT_EQ(final_dictation_result(text, 7, false), PipelineResult(result::Dictation{7, text})) << text;
    EXPECT_EQ(final_dictation_result("Flag.", 7, true), PipelineResult(result::Dictation{7, "Flag."}));
}

// A correction that timed out gives back the uncorrected text, which is good enough to paste but
// not to act on. For a voice action the fallback therefore becomes a failure that keeps both of
// its times, 900 and 5000.
TEST(ExecutionCorrectionFailure, OnlyAVoiceActionsFallbackStops) {
    result::Fallback timed_out{"open the door", kCorrectionTimedOut, 900, 5000, true};
    EXPECT_EQ(execution_correction_failure(true, timed_out),
              PipelineResult(result::Failed{
                  900, 5000, "Correction timed out; execution stopped before planning, no actions ran"}));
    // A dictation goes on with its uncorrected text; other results pass.
    EXPECT_EQ(execution_correction_failure(false, timed_out), PipelineResult(timed_out));
    // A result that is not a fallback comes back unchanged, even for a voice action.
    PipelineResult planned = result::Planned{kivo::execution::Plan{.summary = "x"}};
    EXPECT_EQ(execution_correction_failure(true, planned), planned);
}

TEST(StreamFailureResult, KeepsFinalTextBeneathWrapsAndShowsOnlyTheTopMessageOtherwise) {
    stt::IncompleteTranscript incomplete("Hello ", "Soniox stream closed before a finished response");
    // Builds an error with the incomplete transcript beneath a context message, the way a caller
    // further up would see it. The copy is returned as a plain Error, so the partial text can be
    // found only by looking beneath the top message.
    auto wrapped = [&] {
        try {
            try {
                throw incomplete;
            } catch (...) {
                rethrow_with_context("could not finish the stream");
            }
        } catch (const Error& e) {
            return e;
        }
        return Error("unreachable");
    }();
    // The partial text and its own message win over the added context, "could not finish the
    // stream", which appears nowhere in the result.
    EXPECT_EQ(stream_failure_result(wrapped, 1500),
              PipelineResult(result::Incomplete{"Hello ", "Soniox stream closed before a finished response", 1500}));

    // With no partial text beneath it, only the top message is shown: the "HTTP 401" cause is left
    // out, and the user is told that nothing was pasted.
    Error auth("Soniox authentication failed; check your API key", {"HTTP 401"});
    EXPECT_EQ(stream_failure_result(auth, 40),
              PipelineResult(result::Failed{40, std::nullopt,
                                            "Soniox authentication failed; check your API key; no text was pasted"}));
}

// The flags stand for a voice action, a replay and a composer capture, in that order. A voice
// action is planned even with a composer captured, while a replay or a blank text never reaches
// the composer.
TEST(FinalTextRoute, VoiceActionsPlanComposerCapturesRefineTheRestIsDictation) {
    EXPECT_EQ(final_text_route(true, false, true, "open the browser"), FinalTextRoute::Plan);
    EXPECT_EQ(final_text_route(false, false, true, "make it shorter"), FinalTextRoute::ComposerEdit);
    EXPECT_EQ(final_text_route(false, true, true, "make it shorter"), FinalTextRoute::Dictation);
    EXPECT_EQ(final_text_route(false, false, true, " \n"), FinalTextRoute::Dictation);
    EXPECT_EQ(final_text_route(false, false, false, "Hello"), FinalTextRoute::Dictation);
}

// The spoken words appear twice in an addition, once as the text to add and once as what was said.
// A failure leaves the text empty but still keeps the spoken words, so they are not lost with the
// edit.
TEST(ComposerEdits, WithoutAModelTheDraftIsAppendedToOrLeftAlone) {
    EXPECT_EQ(composer_append_spoken("c", 5, "and thanks"),
              (result::ComposerEdit{"c", std::nullopt, 5, "and thanks", "and thanks", std::nullopt, true}));
    EXPECT_EQ(composer_edit_failed("c", std::nullopt, std::nullopt, "shorter", composer::kComposerClosed),
              (result::ComposerEdit{"c", std::nullopt, std::nullopt, "", "shorter", "the composer is closed", false}));
    // A revision that is known is kept in the failure too, so the result still says which draft it
    // was about.
    EXPECT_EQ(composer_edit_failed("c", 7, 30, "shorter", composer::kNoKey).source_revision, 7u);
}

// What a revision hands back, as the engine applies it.
TEST(ComposerEdits, ARevisionBecomesAnEditAnAdditionOrAFailureOnItsRevision) {
    using composer::EditKind;
    // The spoken text and the time of 30 come from the caller, and the rest from the revision. An
    // Append reply sets the last flag, an error leaves the text empty, and a composer that was
    // closed has no revision number to pass on.
    struct Case {
        const char* name;
        composer::Revision revision;
        result::ComposerEdit edit;
    } cases[] = {
        {"edit", {"c", 4, composer::EditReply{"See you at 1 PM.", EditKind::Edit}, std::nullopt},
         {"c", 4, 30, "See you at 1 PM.", "make it 1 PM", std::nullopt, false}},
        {"addition", {"c", 4, composer::EditReply{"Bring snacks.", EditKind::Append}, std::nullopt},
         {"c", 4, 30, "Bring snacks.", "make it 1 PM", std::nullopt, true}},
        {"refused", {"c", 4, std::nullopt, "composer edit request failed"},
         {"c", 4, 30, "", "make it 1 PM", "composer edit request failed", false}},
        {"closed", {"c", std::nullopt, std::nullopt, "the composer is closed"},
         {"c", std::nullopt, 30, "", "make it 1 PM", "the composer is closed", false}},
    };
    for (const auto& c : cases) EXPECT_EQ(composer_edit_result(c.revision, 30, "make it 1 PM"), c.edit) << c.name;
}

TEST(WinningVocabularyTerms, CountOnlyWhereTheyApplied) {
    Json terms = Json::array({"Kivo", "Hyprland"});
    // A missing verdict is read differently in the two modes. With a single stream the terms count
    // unless applied_to_transcript is false; with two streams the enriched one must be selected
    // and the verdict must be true.
    struct Case {
        const char* name;
        Json metadata;
        bool counts;
    } cases[] = {
        {"single stream, no verdict", {{"screen_vocabulary", {{"terms", terms}}}}, true},
        {"single stream, applied",
         {{"screen_vocabulary", {{"applied_to_transcript", true}, {"terms", terms}}}},
         true},
        {"single stream, not applied",
         {{"screen_vocabulary", {{"applied_to_transcript", false}, {"terms", terms}}}},
         false},
        {"dual, enriched and applied",
         {{"dual_stream", {{"selected", "enriched"}}},
          {"screen_vocabulary", {{"applied_to_transcript", true}, {"terms", terms}}}},
         true},
        {"dual, plain selected",
         {{"dual_stream", {{"selected", "plain"}}},
          {"screen_vocabulary", {{"applied_to_transcript", true}, {"terms", terms}}}},
         false},
        {"dual, enriched without verdict",
         {{"dual_stream", {{"selected", "enriched"}}}, {"screen_vocabulary", {{"terms", terms}}}},
         false},
        {"no screen vocabulary", Json::object(), false},
        {"not an object", Json("text"), false},
    };
    for (const auto& c : cases) {
        // A null pointer means that no terms count, also for metadata without the section or of
        // the wrong type. The ASSERT below must come before the pointer is dereferenced.
        const Json* found = winning_vocabulary_terms(c.metadata);
        if (c.counts) {
            ASSERT_NE(found, nullptr) << c.name;
            EXPECT_EQ(*found, terms) << c.name;
        } else {
            EXPECT_EQ(found, nullptr) << c.name;
        }
    }
}

dictionary::Entry accepted(std::string term, double score, std::string description = "") {
    dictionary::Entry e;
    // The id has to be built before the next line moves `term` away.
    e.id = "id-" + term;
    e.term = std::move(term);
    e.description = std::move(description);
    e.status = "accepted";
    e.score_adjustment = score;
    return e;
}

TEST(DictionaryTerms, TheHundredBestWithoutSecretsWhenRedacting) {
    dictionary::Dictionary d;
    // The score equals the index, so the expected order is simply term149 downwards.
    for (int i = 0; i < 150; ++i) d.entries.push_back(accepted("term" + std::to_string(i), i));
    d.entries.push_back(accepted("ghp_abcdefghijklmnopqrstuvwxyz", 1000, "a token"));
    // Has the highest score of all, so it would come first if entries that are not accepted were
    // let through.
    dictionary::Entry pending = accepted("Pending", 2000);
    pending.status = "pending";
    d.entries.push_back(pending);

    auto redacted = dictionary_terms(&d, true, true, 0);
    ASSERT_EQ(redacted.size(), kMaxDictionaryTerms);
    EXPECT_EQ(redacted.front(), "term149");
    // The token is dropped before the list is cut to its limit, so it costs no place: term149 down
    // to term50 makes 100 terms.
    EXPECT_EQ(redacted.back(), "term50");

    auto plain = dictionary_terms(&d, true, false, 0);
    ASSERT_EQ(plain.size(), kMaxDictionaryTerms);
    EXPECT_EQ(plain.front(), "ghp_abcdefghijklmnopqrstuvwxyz");
    // Without redaction the token comes first and uses one of the 100 places, so the list ends one
    // term earlier, at term51.
    EXPECT_EQ(plain.back(), "term51");

    // Switching the dictionary off and having none at all both give an empty list, not an error.
    EXPECT_TRUE(dictionary_terms(&d, false, true, 0).empty());
    EXPECT_TRUE(dictionary_terms(nullptr, true, true, 0).empty());

    Json context = accepted_dictionary(&d, true, false, 0);
    ASSERT_EQ(context.size(), kMaxDictionaryTerms);
    // This form keeps the description next to the term, in the same order, best score first.
    EXPECT_EQ(context[0], (Json{{"description", "a token"}, {"term", "ghp_abcdefghijklmnopqrstuvwxyz"}}));
    EXPECT_EQ(accepted_dictionary(nullptr, true, true, 0), Json::array());
}

TEST(OverrideDecision, VoiceActionThenCorrectionOffThenSecret) {
    // Correction being off decides first: it skips even a voice action, and it gives the reason
    // even when the text is sensitive. A voice action with correction on is never skipped. A
    // secret leads to a skip only when the third flag is set as well; otherwise the decision stays
    // as it was.
    struct Case {
        DecisionContext context;
        bool skipped;
        const char* reason;
    } cases[] = {
        {{true, true, true, false}, false, kReasonExecution},
        {{true, false, true, false}, true, kReasonDisabled},
        {{false, false, true, true}, true, kReasonDisabled},
        {{false, true, true, true}, true, kReasonSensitive},
        {{false, true, false, true}, false, "high_confidence_not_skipped"},
        {{false, true, true, false}, false, "high_confidence_not_skipped"},
    };
    for (const auto& c : cases) {
        confidence::CorrectionDecision d;
        // Filled in beforehand so that the last two rows can show the decision was left alone.
        d.reason = "high_confidence_not_skipped";
        override_decision(d, c.context);
        EXPECT_EQ(d.skipped, c.skipped) << c.reason;
        EXPECT_EQ(d.reason, c.reason);
    }
}

TEST(ReplaySchedule, ChunksLeaveWhenTheirEndWouldHaveBeenSpoken) {
    // One second: ten chunks 100 ms apart, the first 100 ms after the start.
    std::size_t sent = 0;
    std::vector<ReplayChunk> chunks;
    // The caller moves `sent` on by the length of each chunk, and the loop ends when nothing is
    // left and nullopt comes back.
    while (auto chunk = next_replay_chunk(sent, 32000)) {
        chunks.push_back(*chunk);
        sent += chunk->length;
    }
    ASSERT_EQ(chunks.size(), 10u);
    // The audio runs at 32,000 bytes a second, so 3200 bytes last 100 ms. Chunk 0 is due at
    // 100,000 µs and chunk 9 at 1,000,000 µs, each counted from the start of the replay.
    for (std::size_t i = 0; i < chunks.size(); ++i)
        EXPECT_EQ(chunks[i], (ReplayChunk{i * 3200, 3200, std::chrono::microseconds((i + 1) * 100'000)}));

    // A remainder leaves when its own end is due; deadlines never depend on
    // when the previous chunk actually left.
    EXPECT_EQ(next_replay_chunk(64000, 66560), (ReplayChunk{64000, 2560, 2'080'000us}));
    // One byte lasts 31.25 µs, and the deadline is rounded down.
    EXPECT_EQ(next_replay_chunk(0, 1), (ReplayChunk{0, 1, 31us}));
    // With everything sent there is no chunk, not one of zero length, which would keep a sending
    // loop from ending.
    EXPECT_EQ(next_replay_chunk(0, 0), std::nullopt);
    EXPECT_EQ(next_replay_chunk(66560, 66560), std::nullopt);
    // The largest file the replay takes lasts 1,048.576 s.
    std::size_t max = 33'554'432;
    // Turning this many bytes into microseconds goes far beyond 32 bits on the way, so the largest
    // file also guards the arithmetic against overflow.
    EXPECT_EQ(next_replay_chunk(max - 3200, max)->due, 1'048'576'000us);
}

}  // namespace
}  // namespace kivo::daemon::engine::pipeline
