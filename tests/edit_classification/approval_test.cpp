// The classifier's decisions that need no network: the gates before a
// request, the request body and the check of the model's verdict.

#include <gtest/gtest.h>

#include <functional>

#include "core/error.hpp"
#include "edit_classification/approval.hpp"
#include "evidence.hpp"

namespace kivo::edit_classification {
namespace {

// Sets both switches that the first gate looks at, because turning off either one refuses the edit
// as disabled.
config::Settings enabled_settings() {
    auto settings = config::Settings::defaults();
    settings.focused_text_enabled = true;
    settings.edit_dictionary_suggestions_enabled = true;
    return settings;
}

// Wraps `content` in a chat-completion envelope with a single choice. The verdict travels as text
// inside that string, so the caller passes JSON already serialised. A `finish` other than "stop"
// imitates an answer that was cut short.
Json reply(std::string content, std::string finish = "stop") {
    return {{"choices", Json::array({{{"finish_reason", finish},
                                       {"index", 0},
                                       {"message", {{"content", content}, {"role", "assistant"}}}}})}};
}

TEST(EditClassificationGates, FirstRefusalInOrder) {
    struct Case {
        const char* name;
        std::function<void(config::Settings&, Correction&)> change;
        // An empty value means that the edit passes all the gates; otherwise this is the first
        // refusal reached.
        std::optional<std::string_view> expected;
    };
    const std::string secret = "use sk-proj-abcdefghijklmnop1234 now";
    // The excerpt limit counts characters, not bytes: 239 x's and one é make 240 characters in 241
    // bytes and pass, while 240 x's and one é make 241 characters and are refused. White space
    // around a side is ignored in comparing, so "  logs\t" equals "logs" and the edit changes
    // nothing.
    const Case cases[] = {
        {"sound edit", [](auto&, auto&) {}, std::nullopt},
        {"suggestions off", [](auto& s, auto&) { s.edit_dictionary_suggestions_enabled = false; },
         kSuggestionsDisabled},
        {"focused text off", [](auto& s, auto&) { s.focused_text_enabled = false; }, kSuggestionsDisabled},
        {"switched off wins over bad evidence",
         [](auto& s, auto& c) {
             // The evidence is spoiled as well, since the original is already "logs". Getting the
             // disabled refusal shows that the switches are judged first.
             s.focused_text_enabled = false;
             c.replacement = "logs";
         },
         kSuggestionsDisabled},
        {"sides differ only in outer white space", [](auto&, auto& c) { c.replacement = "  logs\t"; },
         kInvalidEvidence},
        {"blank side", [](auto&, auto& c) { c.original = " "; }, kInvalidEvidence},
        {"nine words", [](auto&, auto& c) { c.replacement = "a b c d e f g h i"; }, kInvalidEvidence},
        {"241-character excerpt", [](auto&, auto& c) { c.dictation_excerpt = std::string(240, 'x') + "é"; },
         kInvalidEvidence},
        {"240-character excerpt", [](auto&, auto& c) { c.dictation_excerpt = std::string(239, 'x') + "é"; },
         std::nullopt},
        {"secret in the excerpt", [&](auto&, auto& c) { c.dictation_excerpt = secret; }, kSensitiveEdit},
        {"secret in the replacement", [](auto&, auto& c) { c.replacement = "password=hunter22"; }, kSensitiveEdit},
        {"secret with redaction off",
         [&](auto& s, auto& c) {
             // The same text is refused as sensitive while redaction is on, so this setting also
             // controls that gate.
             s.redaction_enabled = false;
             c.dictation_excerpt = secret;
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Settings and evidence are rebuilt for each case, so one case's change cannot leak into
        // the next.
        auto settings = enabled_settings();
        auto correction = testing::logs_to_lags();
        c.change(settings, correction);
        EXPECT_EQ(refusal(settings, correction), c.expected);
    }
}

TEST(EditClassificationGates, KeyAndTimeLimit) {
    // A key that is missing, empty or made of white space counts as no key, so it is turned down
    // before a request is made.
    EXPECT_EQ(usable_key({}), std::nullopt);
    EXPECT_EQ(usable_key({.cerebras = ""}), std::nullopt);
    EXPECT_EQ(usable_key({.cerebras = " \t "}), std::nullopt);
    EXPECT_EQ(usable_key({.cerebras = " csk-1 "}), " csk-1 ");  // sent as stored

    auto settings = config::Settings::defaults();
    EXPECT_EQ(time_limit(settings), std::chrono::milliseconds(2000));
    // Values up to 15,000 ms are used as they are, even 1 ms; 15,001 and 20,000 both come down to
    // 15,000.
    for (auto [set, limit] : {std::pair{1u, 1u}, {15'000u, 15'000u}, {15'001u, 15'000u}, {20'000u, 15'000u}}) {
        settings.llm_timeout_ms = set;
        EXPECT_EQ(time_limit(settings), std::chrono::milliseconds(limit)) << set;
    }
}

TEST(EditClassificationRequest, BodyIsTheEvidenceUnderThePrompt) {
    auto settings = enabled_settings();
    settings.llm_model = "model-x";
    settings.edit_classification_prompt = "Classify \"this\".";
    // The evidence is a JSON document carried as a string inside the outer one, hence the escaped
    // quotes. Of the correction, just the excerpt, the original and the replacement are sent;
    // focus generation, revision and elapsed time stay behind. Comparing the serialised text also
    // fixes the key order.
    EXPECT_EQ(dump_compact(request_body(settings, testing::logs_to_lags())),
              R"({"max_tokens":180,"messages":[{"content":"Classify \"this\".","role":"system"},)"
              R"({"content":"{\"dictation_excerpt\":\"Check the lags.\",\"original\":\"logs\",\"replacement\":\"lags\"}",)"
              R"("role":"user"}],"model":"model-x","reasoning_effort":"none","response_format":{"type":"json_object"},)"
              R"("stream":false,"temperature":0})");
}

TEST(EditClassificationApproval, ObservedPhraseOnWordBoundaries) {
    struct Case {
        const char* text;
        const char* phrase;
        bool observed;
    };
    // A match needs a word boundary at both ends and the same letter case. "Ann Til" stops inside
    // Tiller and "nn Tiller" starts inside Ann, so both fail. In "the log of logs" the search must
    // go on past the first "log" to find the whole word. Accented letters belong to words, so
    // "Café" is not found in "Cafés".
    const Case cases[] = {
        {"Ann Tiller corrections on. Detected", "Ann Tiller", true},
        {"Ann Tiller corrections on. Detected", "Ann Til", false},
        {"Ann Tiller corrections on. Detected", "nn Tiller", false},
        {"Ann Tiller corrections on. Detected", "on. Detected", true},
        {"Ann Tiller corrections on. Detected", "on.", false},  // the word ends before its full stop
        {"Check the logs.", "logs", true},
        {"Check the logs.", "Logs", false},
        {"x-ray vision", "ray", false},  // one word: hyphens join
        {"Café au lait", "Café", true},
        {"au Café", "Café", true},
        {"Cafés", "Café", false},
        {"the log of logs", "logs", true},  // a later occurrence counts
        {"anything", "", false},
        {"", "word", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(observed_phrase(c.text, c.phrase), c.observed) << c.text << " / " << c.phrase;
    }
}

TEST(EditClassificationApproval, VerdictMustMatchTheEvidence) {
    const Correction observed{.original = "Ann Tiller corrections on. Detected",
                              .replacement = "antiller corrections are not detected",
                              .dictation_excerpt = "Turn antiller corrections are not detected.",
                              .focus_generation = 4,
                              .revision = 9,
                              .elapsed_ms = 5250};
    // Serialises the three keys a verdict must have. The result is a string, as a model would send
    // it, ready for `reply`.
    auto verdict = [](const char* original, const char* replacement) {
        return dump_compact(Json{{"decision", "dictionary_correction"}, {"original", original}, {"replacement", replacement}});
    };

    // The model may narrow the edit to a smaller pair inside it. The approved correction takes the
    // two phrases from the verdict and keeps the excerpt, generation, revision and elapsed time of
    // the observed edit.
    auto shorter = observed;
    shorter.original = "Ann Tiller";
    shorter.replacement = "antiller";
    EXPECT_EQ(approved(reply(verdict("Ann Tiller", "antiller")), observed), shorter);

    struct Case {
        const char* name;
        Json reply;
    };
    // The first four verdicts are well formed but do not fit the evidence. "corrections" stands on
    // both sides of the edit, so it can be neither the old nor the new phrase, and "Antiller"
    // differs from the typed "antiller" in case. The others break the envelope or the verdict's
    // shape, and they must give an empty result instead of an exception.
    const Case declined[] = {
        {"phrase ends inside a word", reply(verdict("Ann Til", "antiller"))},
        {"replacement also in the original", reply(verdict("Ann", "corrections"))},
        {"original also in the replacement", reply(verdict("corrections", "antiller"))},
        {"replacement never typed", reply(verdict("Ann Tiller", "Antiller"))},
        {"truncated", reply(verdict("Ann Tiller", "antiller"), "length")},
        {"extra key", reply(R"({"decision":"dictionary_correction","original":"Ann Tiller","replacement":"antiller","why":"x"})")},
        {"other kind", reply(R"({"decision":"semantic_or_style","original":"Ann Tiller","replacement":"antiller"})")},
        {"phrase missing", reply(R"({"decision":"dictionary_correction","replacement":"antiller"})")},
        {"content not JSON", reply("Ann Tiller -> antiller")},
        {"no finish reason", Json{{"choices", Json::array({{{"message", {{"content", verdict("Ann Tiller", "antiller")}}}}})}}},
        {"content not a string", Json{{"choices", Json::array({{{"finish_reason", "stop"}, {"message", {{"content", 1}}}}})}}},
        {"no choices", Json::object()},
        {"empty choices", Json{{"choices", Json::array()}}},
        {"bare string", Json("stop")},
    };
    for (const auto& c : declined) EXPECT_EQ(approved(c.reply, observed), std::nullopt) << c.name;

    // The pair the model found must itself be a dictionary candidate.
    Correction long_edit = observed;
    // Both phrases match their sides of the edit in full, so the phrase checks have nothing to
    // object to. What rules the pair out is its nine words, the length that the gates refuse too.
    long_edit.original = "a b c d e f g h i";
    long_edit.replacement = "j k l m n o p q r";
    EXPECT_EQ(approved(reply(verdict("a b c d e f g h i", "j k l m n o p q r")), long_edit), std::nullopt);
}

}  // namespace
}  // namespace kivo::edit_classification
