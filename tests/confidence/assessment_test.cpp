// The confidence decision and word hints, from stream metadata built in place.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "confidence/assessment.hpp"
#include "support/support.hpp"

namespace kivo::confidence {
namespace {

// Passing a discarded value leaves that key out of the token, so a row can tell a missing key from
// one that holds the wrong type, such as the number 5 as text.
Json final_token(Json text, Json confidence) {
    Json t = {{"is_final", true}};
    if (!text.is_discarded()) t["text"] = std::move(text);
    if (!confidence.is_discarded()) t["confidence"] = std::move(confidence);
    return t;
}
// A plain floating-point literal such as 0.9 picks this overload and becomes a JSON float. A row
// that needs another kind of confidence, such as the integer 1, the string "0.9" or kMissing, goes
// to the Json overload instead.
Json final_token(Json text, double confidence) { return final_token(std::move(text), Json(confidence)); }
// A final token without the key.
const Json kMissing = Json(Json::value_t::discarded);

// Soniox metadata with one response holding `tokens`.
Json soniox(Json tokens) {
    // The braces build an array with a single object in it, so tokens end up at
    // responses[0].tokens. Rows that need several responses, or none, write their metadata out
    // themselves.
    return {{"provider", "soniox"}, {"responses", Json::array({{{"tokens", std::move(tokens)}}})}};
}

TEST(ConfidenceAssessment, NonDecisiveReasons) {
    // An empty metadata value is passed on as a null pointer, which stands for a transcript that
    // came without stream metadata.
    struct Case {
        const char* name;
        std::optional<Json> metadata;
        const char* text;
        const char* reason;
    };
    // This token passes the checks by itself, so where a row adds a second token, the expected
    // reason comes from that token or from the text.
    const Json good = final_token("Hello", 0.9);
    // The rows also fix the order of the checks: provider, then tokens in arrival order, then
    // alignment with the text, then whether anything countable was found. For example, "Hi"
    // without a confidence is reported before the later token without text. A lone "?" needs no
    // confidence and aligns, but leaves nothing to count. Without responses the joined token text
    // is empty, so "Hello" is unaligned, while the blank text " " matches and ends as unavailable.
    const Case cases[] = {
        {"no metadata", std::nullopt, "Hello", "unavailable_confidence"},
        {"provider with a capital", Json{{"provider", "Soniox"}}, "Hello", "unsupported_provider"},
        {"another provider", Json{{"provider", "x"}}, "Hello", "unsupported_provider"},
        {"no provider", Json{{"responses", Json::array()}}, "Hello", "unsupported_provider"},
        {"provider checked before tokens", Json{{"provider", "x"}, {"responses", {{{"tokens", Json::array({final_token(kMissing, 0.9)})}}}}},
         "Hello", "unsupported_provider"},
        {"final token without text", soniox(Json::array({good, final_token(kMissing, 0.9)})), "Hello", "invalid_final_token"},
        {"final token with a number", soniox(Json::array({good, final_token(5, 0.9)})), "Hello5", "invalid_final_token"},
        {"confidence above 1", soniox(Json::array({final_token("Hello", 1.5)})), "Hello", "invalid_or_missing_token_confidence"},
        {"confidence as text", soniox(Json::array({final_token("Hello", "0.9")})), "Hello", "invalid_or_missing_token_confidence"},
        {"confidence missing", soniox(Json::array({final_token("Hello", kMissing)})), "Hello", "invalid_or_missing_token_confidence"},
        {"confidence below 0", soniox(Json::array({final_token("Hello", -0.1)})), "Hello", "invalid_or_missing_token_confidence"},
        {"marker in capitals needs a confidence", soniox(Json::array({good, final_token("<END>", kMissing)})), "Hello<END>",
         "invalid_or_missing_token_confidence"},
        {"first failure in token order wins", soniox(Json::array({final_token("Hi", kMissing), final_token(kMissing, 0.9)})), "Hi",
         "invalid_or_missing_token_confidence"},
        {"tokens checked before alignment", soniox(Json::array({good, final_token(" x", kMissing)})), "Other text",
         "invalid_or_missing_token_confidence"},
        {"comma after the first word", soniox(Json::array({good, final_token(" world", 0.9)})), "Hello, world",
         "unaligned_final_tokens"},
        {"no responses, text given", Json{{"provider", "soniox"}}, "Hello", "unaligned_final_tokens"},
        {"only punctuation", soniox(Json::array({final_token("?", kMissing)})), "?", "unavailable_confidence"},
        {"no final tokens, blank text", soniox(Json::parse(R"([{"is_final":false,"text":"Hi"}])")), " ",
         "unavailable_confidence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = assess_with_threshold(c.text, c.metadata ? &*c.metadata : nullptr, 0.8);
        // Comparing the whole record shows that a non-decisive result carries no partial figures.
        // Even where a valid 0.9 token came before the failing one, the token count stays 0 and
        // the minimum stays empty.
        EXPECT_EQ(a.decision, (CorrectionDecision{1, 0.8, false, c.reason, 0, std::nullopt, 0, 0}));
        EXPECT_TRUE(a.hints.empty());
    }
}

TEST(ConfidenceAssessment, WhichTokensCountAndAlign) {
    // Here the counted tokens and their minimum matter, because a token can be accepted and
    // aligned without being counted.
    struct Case {
        const char* name;
        Json tokens;
        const char* text;
        const char* reason;
        std::uint64_t text_tokens;
        std::optional<double> minimum;
    };
    // Lower-case "<end>" and "<fin>" add neither text nor count, so "Hi" still aligns. "<END>" is
    // ordinary text: it has to appear in the transcript, makes the count 2 and pulls the minimum
    // from 0.9 down to 0.85. The comma joins the aligned text but is left out of the count. "²"
    // must count as a text token, since a token treated as punctuation would end in
    // unavailable_confidence as "?" does above.
    const Case cases[] = {
        {"integer confidence is 1.0", Json::array({final_token("Hello", Json(1))}), "Hello", "all_text_tokens_above_threshold", 1, 1.0},
        {"comma without confidence passes uncounted", Json::array({final_token("Hi", 0.9), final_token(",", kMissing)}), "Hi,",
         "all_text_tokens_above_threshold", 1, 0.9},
        {"end and fin markers are skipped",
         Json::array({final_token("Hi", 0.9), final_token("<end>", kMissing), final_token("<fin>", kMissing)}), "Hi",
         "all_text_tokens_above_threshold", 1, 0.9},
        {"marker in capitals is text", Json::array({final_token("Hi", 0.9), final_token("<END>", 0.85)}), "Hi<END>",
         "all_text_tokens_above_threshold", 2, 0.85},
        {"non-final tokens are not checked",
         Json::parse(R"([{"is_final":false},{"is_final":"true","text":"x"},7,{"is_final":true,"text":"Hi","confidence":0.9}])"),
         "Hi", "all_text_tokens_above_threshold", 1, 0.9},
        {"outer white space of both sides ignored", Json::array({final_token("Hello", 0.9), final_token(" world", 0.95)}),
         "  Hello world\n", "all_text_tokens_above_threshold", 2, 0.9},
        {"numeric characters are alphanumeric", Json::array({final_token("²", 0.5)}), "²", "tokens_below_threshold", 1, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto metadata = soniox(c.tokens);
        auto d = assess_with_threshold(c.text, &metadata, 0.8).decision;
        EXPECT_EQ(d.reason, c.reason);
        EXPECT_EQ(d.text_token_count, c.text_tokens);
        EXPECT_EQ(d.minimum_confidence, c.minimum);
    }
}

TEST(ConfidenceAssessment, TokensAcrossResponses) {
    // Responses carry interim tokens that later ones repeat as final: only the
    // final ones, in arrival order, make the text.
    auto metadata = Json::parse(R"({"provider":"soniox","responses":[
        {"tokens":[{"is_final":false,"text":"Hel","confidence":0.2}]},
        {"tokens":[{"is_final":true,"text":"Hello","confidence":0.95}]},
        {"other":1},
        {"tokens":{"is_final":true,"text":"ignored: not an array"}},
        {"tokens":[{"is_final":true,"text":" world.","confidence":0.9},{"is_final":true,"text":"<fin>"}]}]})");
    // The final tokens join to "Hello" + " world.", which equals the text. The interim 0.2 must
    // not reach the minimum, so 0.9 is expected, and "<fin>" is skipped, which leaves a count of
    // 2. A response without tokens, or with an object where the array should be, is passed over
    // and does not fail the assessment.
    auto a = assess_with_threshold("Hello world.", &metadata, 0.8);
    EXPECT_EQ(a.decision, (CorrectionDecision{1, 0.8, true, "all_text_tokens_above_threshold", 2, 0.9, 0, 0}));
    EXPECT_TRUE(a.hints.empty());
}

TEST(ConfidenceAssessment, DecisiveReasonsAgainstThreshold) {
    // Here low is the confidence of the second token. The first one stays at 0.95, so the expected
    // minimum is the smaller of the two.
    struct Case {
        double low;
        double threshold;
        bool skipped;
        const char* reason;
        std::uint64_t uncertain;
    };
    // Skipping needs a minimum strictly above the threshold. At 0.8 against 0.8 the correction
    // still runs, but the word is not uncertain because it is not below. 95.0 / 100.0 rounds to
    // the same double as the literal 0.95, so a threshold derived from a percentage still meets an
    // equal confidence. NaN compares false with every number: the result falls through to
    // tokens_below_threshold, yet no word counts as below it.
    const Case cases[] = {
        {0.9, 0.8, true, "all_text_tokens_above_threshold", 0},
        {0.8, 0.8, false, "token_at_threshold", 0},
        {0.95, 95.0 / 100.0, false, "token_at_threshold", 0},
        {0.5, 0.8, false, "tokens_below_threshold", 1},
        {0.5, std::numeric_limits<double>::quiet_NaN(), false, "tokens_below_threshold", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason + std::string(" at ") + std::to_string(c.threshold));
        auto metadata = soniox(Json::array({final_token("Hello", 0.95), final_token(" world.", c.low)}));
        auto a = assess_with_threshold("Hello world.", &metadata, c.threshold);
        EXPECT_EQ(a.decision.skipped, c.skipped);
        EXPECT_EQ(a.decision.reason, c.reason);
        EXPECT_EQ(a.decision.text_token_count, 2u);
        EXPECT_EQ(a.decision.minimum_confidence, std::min(0.95, c.low));
        EXPECT_EQ(a.decision.uncertain_word_count, c.uncertain);
        // With so few short words no hint limit applies, so there is one hint for each uncertain
        // word.
        EXPECT_EQ(a.hints.size(), c.uncertain);
    }
}

// A hint pairs a word of the text with the lowest confidence among the tokens that cover it, given
// as a percentage. Words are split at white space in the text, not at token boundaries.
TEST(ConfidenceAssessment, WordHints) {
    struct Case {
        const char* name;
        Json tokens;
        const char* text;
        std::vector<WordHint> hints;
    };
    // "Zent" at 0.9 and "ctl" at 0.5 form one word, which takes 0.5 and so 50.0. In the second row
    // 0.123456 becomes 12.3456 percent and is rounded to 12.346. The dash has no confidence and
    // yields no hint of its own. In the last row the no-break space and the ideographic space end
    // words, so "ctl" and "x" keep 0.9 and only "Zent" falls below 0.8.
    const Case cases[] = {
        {"tokens of one word take the weakest", Json::array({final_token("Zent", 0.9), final_token("ctl", 0.5)}), "Zentctl",
         {{"Zentctl", 50.0}}},
        {"core without brackets and comma, rounded", Json::array({final_token("(word),", 0.123456)}), "(word),", {{"word", 12.346}}},
        {"a token over two words counts for both", Json::array({final_token("foo bar", 0.25), final_token(" baz", 0.9)}),
         "foo bar baz", {{"foo", 25.0}, {"bar", 25.0}}},
        {"punctuation between words belongs to no core",
         Json::array({final_token("Hi", 0.9), final_token(" —", kMissing), final_token(" Größe", 0.7)}), "Hi — Größe",
         {{"Größe", 70.0}}},
        {"a word split by a token boundary at white space",
         Json::array({final_token("New", 0.4), final_token(" York", 0.9)}), "New York", {{"New", 40.0}}},
        {"white space beyond ASCII splits words too",
         Json::array({final_token("Zent", 0.5), final_token("\u00A0ctl\u3000x", 0.9)}), "Zent\u00A0ctl\u3000x", {{"Zent", 50.0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto metadata = soniox(c.tokens);
        auto a = assess_with_threshold(c.text, &metadata, 0.8);
        EXPECT_EQ(a.hints, c.hints);
        EXPECT_EQ(a.decision.hint_word_count, c.hints.size());
        // Both counters agree here because these rows stay under the hint limits; the next test
        // makes them differ.
        EXPECT_EQ(a.decision.uncertain_word_count, c.hints.size());
    }
    // The percentage is written as a float, 50.0 and not 50, and the word comes first.
    EXPECT_EQ(dump_compact(WordHint{"Zentctl", 50.0}.to_json()), R"({"word":"Zentctl","confidence_percent":50.0})");
}

TEST(ConfidenceAssessment, HintLimitsStillCountEveryUncertainWord) {
    Json tokens = Json::array();
    std::string text;
    for (int i = 0; i < 200; ++i) {
        // The space belongs to the token, except for the first word, so the joined tokens equal
        // the text exactly. A mismatch would end in unaligned_final_tokens with no hints at all.
        std::string word = (i ? " w" : "w") + std::to_string(i);
        tokens.push_back(final_token(word, 0.5));
        text += word;
    }
    auto metadata = soniox(tokens);
    auto a = assess_with_threshold(text, &metadata, 0.8);
    EXPECT_EQ(a.hints.size(), 128u);
    // The limit keeps the first words in text order: w0 to w127 get hints, while w128 to w199 are
    // only counted as uncertain.
    EXPECT_EQ(a.hints.back().word, "w127");
    EXPECT_EQ(a.decision.hint_word_count, 128u);
    EXPECT_EQ(a.decision.uncertain_word_count, 200u);

    // Length counts characters: 256 two-byte letters still get a hint, 300 do not.
    std::string at_limit, too_long(300, 'x');
    // Each "é" takes two bytes in UTF-8, so this word is 512 bytes long but 256 characters. A
    // limit measured in bytes would drop it.
    for (int i = 0; i < 256; ++i) at_limit += "é";
    metadata = soniox(Json::array({final_token(at_limit, 0.5), final_token(" " + too_long, 0.5)}));
    a = assess_with_threshold(at_limit + " " + too_long, &metadata, 0.8);
    // The word that is too long loses its hint but still counts as uncertain.
    EXPECT_EQ(a.decision.uncertain_word_count, 2u);
    ASSERT_EQ(a.hints.size(), 1u);
    EXPECT_EQ(a.hints[0].word, at_limit);
}

// A missing minimum is written as null and its key is kept, so the record has the same eight keys
// whether or not a confidence was found.
TEST(CorrectionDecisionRecord, WritesEightKeysInOrder) {
    auto a = assess_with_threshold("Hello", nullptr, 0.8);
    EXPECT_EQ(dump_compact(a.decision.to_json()),
              R"({"rule_version":1,"threshold":0.8,"skipped":false,"reason":"unavailable_confidence",)"
              R"("text_token_count":0,"minimum_confidence":null,"hint_word_count":0,"uncertain_word_count":0})");
}

TEST(CorrectionDecisionRecord, ReadsObjectOrArrayStrictly) {
    const std::string all =
        R"({"rule_version":1,"threshold":0.8,"skipped":false,"reason":"tokens_below_threshold",)"
        R"("text_token_count":3,"minimum_confidence":0.5,"hint_word_count":1,"uncertain_word_count":1,"extra":[]})";
    // The unknown key "extra" is ignored, so a record with additional fields can still be read.
    EXPECT_EQ(CorrectionDecision::from_text(all),
              (CorrectionDecision{1, 0.8, false, "tokens_below_threshold", 3, 0.5, 1, 1}));
    // The array form takes its values by position, in the same order as the written keys. The
    // reason is not checked against a list of known ones: "foo" is accepted.
    EXPECT_EQ(CorrectionDecision::from_text(R"([1,0.8,false,"foo",0,null,0,0])"),
              (CorrectionDecision{1, 0.8, false, "foo", 0, std::nullopt, 0, 0}));
    // In the object form minimum_confidence may be absent, which reads the same as null. The other
    // seven fields are required.
    EXPECT_EQ(CorrectionDecision::from_text(
                  R"({"rule_version":1,"threshold":0.8,"skipped":true,"reason":"sensitive_text",)"
                  R"("text_token_count":0,"hint_word_count":0,"uncertain_word_count":0})")
                  .minimum_confidence,
              std::nullopt);

    struct Refused {
        std::string text;
        const char* error;
    };
    // The first row lacks minimum_confidence too, but the error names uncertain_word_count, as
    // only that one is required. The array form has no optional place: seven or nine values are
    // refused even though null is allowed for the minimum. A repeated key is an error and does not
    // let the last value win.
    const Refused refused[] = {
        {R"({"rule_version":1,"threshold":0.8,"skipped":false,"reason":"x","text_token_count":0,"hint_word_count":0})",
         "missing field `uncertain_word_count`"},
        {R"({"rule_version":1,"threshold":0.8,"skipped":false,"skipped":true,"reason":"x","text_token_count":0,)"
         R"("hint_word_count":0,"uncertain_word_count":0})",
         "duplicate field `skipped`"},
        {R"([1,0.8,false,"foo",0,null,0])", "invalid length 7, expected struct CorrectionDecision with 8 elements"},
        {R"([1,0.8,false,"foo",0,null,0,0,0])", "invalid length 9, expected struct CorrectionDecision with 8 elements"},
        {R"([1,0.8,"no","foo",0,null,0,0])", "invalid type for field `skipped`: string, expected a boolean"},
        {R"([1,0.8,false,"foo",-1,null,0,0])", "invalid type for field `text_token_count`: negative integer, expected u64"},
        {R"("skipped")", "invalid type: string, expected struct CorrectionDecision"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(test::message_of([&] { CorrectionDecision::from_text(r.text); }), r.error);
    }
}

}  // namespace
}  // namespace kivo::confidence
