/*
 * Checks how JSON text becomes a Settings value, without any file involved. Text goes through
 * Settings::from_json_text(), and documents built in the test through from_json(). The tests cover
 * defaults for absent and null members, values taken over from legacy keys, and the wording of
 * refusals. Absent and null are different inputs here: null may mean a default, a different
 * fallback or an error, depending on the key. The last test contrasts this tolerant reading with
 * the strict wire form.
 */
#include <gtest/gtest.h>

#include <limits>

#include "config/default_prompts.hpp"
#include "config/settings.hpp"
#include "config/settings_wire.hpp"
#include "support/support.hpp"
#include "core/error.hpp"

using namespace kivo;
using namespace kivo::config;

namespace {

Settings read(std::string_view text) { return Settings::from_json_text(text); }

// Gives the message of the refusal, so that the tables below can compare plain strings.
std::string read_error(std::string_view text) {
    return kivo::test::message_of([&] { read(text); });
}

}  // namespace

TEST(SettingsReader, EmptyDocumentIsTheDefaultsOfASetUpUser) {
    Settings d = Settings::defaults();
    Settings empty = read("{}");
    EXPECT_TRUE(empty.onboarding_completed);
    // Onboarding is the one published value in which an empty document differs from the defaults.
    // Setting it back must make the two equal.
    empty.onboarding_completed = false;
    EXPECT_TRUE(empty.same_published(d));
    EXPECT_EQ(empty.stt_backend, "soniox");
    EXPECT_EQ(empty.execution_notes_file, "~/kivo.md");

    // A key that is present wins over the assumption that the user is already set up.
    EXPECT_TRUE(read(R"({"onboarding_completed": false})").same_published(d));
}

TEST(SettingsReader, ForcedAndPassedOverMembers) {
    // The two switches sent as false are read as true, unknown members are passed over, and the
    // last of two equal keys counts.
    Settings s = read(R"({"redaction_enabled": false, "dictionary_enabled": false, "context_enabled": true,
                          "_help": 3, "_notes": [1], "nobody_knows": {"a": 1}, "microphone": "a", "microphone": "b"})");
    EXPECT_TRUE(s.redaction_enabled);
    EXPECT_TRUE(s.dictionary_enabled);
    // The reader keeps this value; forcing it off is left to loading from disk.
    EXPECT_TRUE(s.context_enabled);
    EXPECT_EQ(s.microphone, "b");
}

TEST(SettingsReader, LegacyTimeoutsModelsAndReasoning) {
    // Also the expected result of the last row: turning that many seconds into milliseconds would
    // overflow, so the value stops at the maximum and does not wrap round.
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    // A legacy value in seconds feeds both time-outs: 30 becomes 30 * 1000 = 30'000 ms and 30 s.
    // The newer keys win where present. Absent keys without a legacy value give 2000 ms and 2 s,
    // whereas an explicit null gives 60'000 ms or 60 s.
    struct Case {
        const char* doc;
        std::uint64_t llm_timeout_ms;
        std::uint64_t execution_timeout_secs;
    } timeouts[] = {
        {R"({"llm_timeout_secs": 30})", 30'000, 30},
        {R"({"llm_timeout_secs": 30, "llm_timeout_ms": 1500, "execution_timeout_secs": 5})", 1500, 5},
        {R"({"llm_timeout_ms": null})", 60'000, 2},
        {R"({"execution_timeout_secs": null})", 2000, 60},
        {R"({"llm_timeout_secs": 18446744073709551615})", max, max},
    };
    for (const auto& c : timeouts) {
        Settings s = read(c.doc);
        EXPECT_EQ(s.llm_timeout_ms, c.llm_timeout_ms) << c.doc;
        EXPECT_EQ(s.execution_timeout_secs, c.execution_timeout_secs) << c.doc;
    }

    // Without an execution_model of its own, a document uses its llm_model for both; an explicit
    // value wins.
    EXPECT_EQ(read(R"({"llm_model": "m"})").execution_model, "m");
    EXPECT_EQ(read(R"({"llm_model": "m", "execution_model": "p"})").execution_model, "p");
    EXPECT_EQ(read(R"({"execution_model": null})").execution_model, "qwen-3.8-27b");
    // The same inheritance for reasoning: the correction setting fills in for the missing
    // execution one.
    EXPECT_EQ(read(R"({"correction_reasoning": "low"})").execution_reasoning, "low");
    // Hidden keys are never written out, but the reader still honours them.
    EXPECT_EQ(read(R"({"stt_backend": "x", "execution_notes_file": "/n.md"})").stt_backend, "x");
    EXPECT_EQ(read(R"({"execution_notes_file": "/n.md"})").execution_notes_file, "/n.md");
}

TEST(SettingsReader, MissingPromptsTakeTheirDefaults) {
    // For these four prompts null means the default text; correction_prompt, by contrast, refuses
    // null.
    Settings s = read(R"({"composer_edit_prompt": null, "review_repair_prompt": null, "execution_prompt": null,
                          "review_system_prompt": null})");
    EXPECT_EQ(s.composer_edit_prompt, default_prompts::composer_edit_prompt);
    EXPECT_EQ(s.review_repair_prompt, default_prompts::review_repair_prompt);
    EXPECT_EQ(s.execution_prompt, default_prompts::execution_prompt);
    EXPECT_EQ(s.review_system_prompt, default_prompts::review_system_prompt);
    EXPECT_EQ(read(R"({"execution_prompt": "mine"})").execution_prompt, "mine");
}

TEST(SettingsReader, LegacyDictionaryIsAppendedOnce) {
    const std::string block = "\n\nLegacy dictionary corrections:\nKivo not Kiwo";
    Settings s = read(R"({"dictionary": "Kivo not Kiwo"})");
    EXPECT_EQ(s.correction_prompt, std::string(default_prompts::correction_prompt) + block);

    // The written form already has the block in its correction_prompt. Adding the legacy key again
    // must not append it a second time.
    Json again = s.to_json();
    again["dictionary"] = "Kivo not Kiwo";
    EXPECT_EQ(Settings::from_json(again).correction_prompt, s.correction_prompt);

    // An empty dictionary adds nothing, not even the heading.
    EXPECT_EQ(read(R"({"dictionary": ""})").correction_prompt, default_prompts::correction_prompt);
}

TEST(SettingsReader, EarlierScreenVocabularyTextIsReplacedOnlyWhenExact) {
    Json doc = Json::object();
    doc["screen_vocabulary_prompt"] = std::string(default_prompts::earlier_screen_vocabulary_prompt);
    EXPECT_EQ(Settings::from_json(doc).screen_vocabulary_prompt, default_prompts::screen_vocabulary_prompt);
    // One trailing space makes it the user's own text, which has to be kept as it is.
    doc["screen_vocabulary_prompt"] = std::string(default_prompts::earlier_screen_vocabulary_prompt) + " ";
    EXPECT_EQ(Settings::from_json(doc).screen_vocabulary_prompt,
              std::string(default_prompts::earlier_screen_vocabulary_prompt) + " ");
}

TEST(SettingsReader, NumbersFollowTheirKinds) {
    // A whole number is accepted where a fraction is allowed; the reverse, 195.0 for an integer,
    // is refused in the next test.
    EXPECT_EQ(read(R"({"correction_confidence_percent": 80})").correction_confidence_percent, 80.0);
    EXPECT_EQ(read(R"({"correction_confidence_percent": 12.5})").correction_confidence_percent, 12.5);
    // The largest value the 8-bit member can hold; 256 is refused below.
    EXPECT_EQ(read(R"({"onboarding_step": 255})").onboarding_step, 255);
}

TEST(SettingsReader, RefusalsNameTheProblem) {
    // Messages start with the key at fault, then give the value found and the type expected. Only
    // a document that is not an object has no key to name.
    struct Case {
        const char* doc;
        const char* want;
    } cases[] = {
        {"[]", "settings must be an object"},
        {R"("text")", "settings must be an object"},
        {"null", "settings must be an object"},
        {R"({"onboarding_step": 256})",
         "onboarding_step: invalid value: integer `256`, expected an unsigned 8-bit integer"},
        {R"({"pre_roll_ms": 195.0})",
         "pre_roll_ms: invalid type: floating point `195.0`, expected an unsigned 64-bit integer"},
        {R"({"retention_limit": -1})",
         "retention_limit: invalid value: integer `-1`, expected an unsigned 64-bit integer"},
        {R"({"correction_prompt": null})", "correction_prompt: invalid type: null, expected a string"},
        {R"({"history_enabled": "yes"})", "history_enabled: invalid type: string \"yes\", expected a boolean"},
        {R"({"llm_model": true})", "llm_model: invalid type: boolean `true`, expected a string"},
        {R"({"correction_confidence_percent": "80"})",
         "correction_confidence_percent: invalid type: string \"80\", expected a floating-point number"},
        {R"({"dictionary": 3})", "dictionary: invalid type: integer `3`, expected a string"},
        {R"({"stt_backend": null})", "stt_backend: invalid type: null, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.doc), c.want) << c.doc;

    // The object is complete and the stray x follows it, so text after the document must be
    // refused as well.
    std::string syntax = read_error(R"({"a": 1} x)");
    EXPECT_NE(syntax.find("line 1, column"), std::string::npos) << syntax;
    // The JSON library's own exception prefix must not reach the user.
    EXPECT_EQ(syntax.find("json.exception"), std::string::npos) << syntax;
}

TEST(SettingsReader, WireFormStrictAboutRequiredKeys) {
    // The same text that Settings reads as a complete set of defaults is an error here, because
    // the wire form fills in nothing for a missing key.
    EXPECT_EQ([] {
        try {
            SettingsWire::from_json_text("{}");
        } catch (const Error& e) {
            return e.message();
        }
        return std::string("(no error)");
    }(), "missing field `onboarding_completed`");
}
