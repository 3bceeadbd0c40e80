// The correction request as it goes out, its gates, and the reading of its
// reply. Pure: no server.

#include <gtest/gtest.h>

#include "config/default_prompts.hpp"
#include "core/error.hpp"
#include "providers/correction.hpp"
#include "support/support.hpp"

namespace kivo::providers {
namespace {

namespace prompts = config::default_prompts;

const credentials::Keys kKeys{.cerebras = "csk-test-key-1", .soniox = "sx-test-key-1"};

std::string confidence_prompt(const std::string& percent) {
    std::string text(prompts::correction_confidence_prompt);
    auto at = text.find("{confidence_percent}");
    text.replace(at, std::string_view("{confidence_percent}").size(), percent);
    return text;
}

std::string system_text(const Json& body) { return body["messages"][0]["content"]; }
std::string user_text(const Json& body) { return body["messages"][1]["content"]; }

// An error's message, or "ok" with the prepared body's absence marked.
std::string outcome(const credentials::Keys& keys, const config::Settings& settings, std::string_view text) {
    try {
        auto prepared = prepare_correction(keys, settings, text, Json::object());
        return prepared ? "request" : "nothing to correct";
    } catch (const Error& e) {
        return e.message();
    }
}

const Json kContext = Json::parse(R"({
    "accepted_dictionary": [{"description":"CLI","term":"zentctl"}],
    "asr_confidence_hints": [{"confidence_percent":42.5,"word":"cuttle"}],
    "screen_vocabulary_terms": ["Quorvane"]})");

TEST(PrepareCorrection, TheWholeBodyWithDefaults) {
    test::TempHome home;
    auto settings = config::Settings::defaults();
    auto prepared = prepare_correction(kKeys, settings, "hello zent cuttle", kContext);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->api_key, "csk-test-key-1");
    EXPECT_EQ(prepared->endpoint, "https://api.cerebras.ai/v1/chat/completions");
    EXPECT_EQ(prepared->timeout, std::chrono::milliseconds(2000));

    const std::string system = std::string(prompts::correction_prompt) + "\n" + confidence_prompt("80") + "\n" +
                               std::string(prompts::correction_dictionary_prompt);
    const std::string user =
        "Correct the following raw dictation.\n\nRaw dictation:\nhello zent cuttle\n\n"
        "ASR uncertainty hints \u2014 words below 80% confidence and their estimated certainty (percent; hints only, "
        "not required replacements):\n[{\"confidence_percent\":42.5,\"word\":\"cuttle\"}]\n"
        "User-approved dictionary: [{\"description\":\"CLI\",\"term\":\"zentctl\"}]";
    const Json messages = Json::array({Json{{"content", system}, {"role", "system"}}, Json{{"content", user}, {"role", "user"}}});
    // The wire text, keys in ascending byte order, no response_format.
    EXPECT_EQ(dump_compact(prepared->body),
              "{\"max_tokens\":1032,\"messages\":" + dump_compact(messages) +
                  ",\"model\":\"qwen-3.8-27b\",\"reasoning_effort\":\"none\",\"stream\":false,\"temperature\":0.2,"
                  "\"top_p\":0.9}");

    settings.soniox_screen_vocabulary = true;
    prepared = prepare_correction(kKeys, settings, "hello zent cuttle", kContext);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(system_text(prepared->body), std::string(prompts::correction_prompt) + "\n" +
                                               std::string(prompts::correction_screen_prompt) + "\n" +
                                               confidence_prompt("80") + "\n" +
                                               std::string(prompts::correction_dictionary_prompt));
    EXPECT_EQ(user_text(prepared->body),
              "Correct the following raw dictation.\n\nRaw dictation:\nhello zent cuttle\n\n"
              "Spelling reference data:\n{\"possible_spellings_from_screen\":[\"Quorvane\"]}\n\n"
              "ASR uncertainty hints \u2014 words below 80% confidence and their estimated certainty (percent; hints "
              "only, not required replacements):\n[{\"confidence_percent\":42.5,\"word\":\"cuttle\"}]\n"
              "User-approved dictionary: [{\"description\":\"CLI\",\"term\":\"zentctl\"}]");
}

TEST(PrepareCorrection, SectionsBudgetAndPercent) {
    test::TempHome home;
    auto settings = config::Settings::defaults();
    struct Case {
        const char* name;
        std::string text;
        Json context;
        std::uint64_t max_tokens;
    };
    std::string thirty_k_chars;
    for (int i = 0; i < 30'719; ++i) thirty_k_chars += "\u00e9";  // two bytes, one character
    const Case cases[] = {
        {"3 characters", "abc", Json::object(), 1025},
        {"30,719 characters, counted as characters", thirty_k_chars, Json::object(), 16'383},
        {"30,720 characters", std::string(30'720, 'a'), Json::object(), 16'384},
        {"far beyond", std::string(100'000, 'a'), Json::object(), 16'384},
    };
    for (const auto& c : cases) {
        auto prepared = prepare_correction(kKeys, settings, c.text, c.context);
        ASSERT_TRUE(prepared) << c.name;
        EXPECT_EQ(prepared->body["max_tokens"], c.max_tokens) << c.name;
    }

    // No sections: the input prompt and the text exactly as received.
    auto prepared = prepare_correction(kKeys, settings, "  spaced out \n", Json::object());
    ASSERT_TRUE(prepared);
    EXPECT_EQ(user_text(prepared->body), "Correct the following raw dictation.\n\nRaw dictation:\n  spaced out \n");
    EXPECT_EQ(system_text(prepared->body), std::string(prompts::correction_prompt) + "\n" + confidence_prompt("80"));

    // Every placeholder takes the percentage, in its shortest form.
    settings.correction_confidence_percent = 72.5;
    settings.correction_confidence_prompt = "below {confidence_percent}% or {confidence_percent}%";
    prepared = prepare_correction(kKeys, settings, "hello zent cuttle", kContext);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(system_text(prepared->body), std::string(prompts::correction_prompt) + "\nbelow 72.5% or 72.5%\n" +
                                               std::string(prompts::correction_dictionary_prompt));
    EXPECT_NE(user_text(prepared->body).find("words below 72.5% confidence"), std::string::npos);

    EXPECT_EQ(format_percent(80), "80");
    EXPECT_EQ(format_percent(72.5), "72.5");
    EXPECT_EQ(format_percent(0), "0");
    EXPECT_EQ(format_percent(100), "100");
    EXPECT_EQ(format_percent(0.0001), "0.0001");
    EXPECT_EQ(format_percent(33.333333333333336), "33.333333333333336");
}

TEST(PrepareCorrection, VocabularyFiltersAndSwitches) {
    test::TempHome home;
    auto settings = config::Settings::defaults();
    settings.soniox_screen_vocabulary = true;
    auto context = Json::parse(R"({
        "accepted_dictionary": [{"description":"voice","term":"nova  lex"}],
        "screen_vocabulary_terms": ["Nova Lex","Quorvane","quorvane"],
        "asr_confidence_hints": []})");
    auto prepared = prepare_correction(kKeys, settings, "hi", context);
    ASSERT_TRUE(prepared);
    auto user = user_text(prepared->body);
    EXPECT_NE(user.find("{\"possible_spellings_from_screen\":[\"Quorvane\"]}"), std::string::npos) << user;
    EXPECT_EQ(user.find("ASR uncertainty hints"), std::string::npos) << "an empty hint list adds nothing";
    EXPECT_NE(user.find("User-approved dictionary: [{\"description\":\"voice\",\"term\":\"nova  lex\"}]"),
              std::string::npos);

    // The dictionary switched off still filters the screen terms.
    settings.dictionary_enabled = false;
    prepared = prepare_correction(kKeys, settings, "hi", context);
    ASSERT_TRUE(prepared);
    user = user_text(prepared->body);
    EXPECT_NE(user.find("[\"Quorvane\"]"), std::string::npos);
    EXPECT_EQ(user.find("User-approved dictionary"), std::string::npos);
    EXPECT_EQ(system_text(prepared->body).find(prompts::correction_dictionary_prompt), std::string::npos);
}

TEST(PrepareCorrection, TheWholeBodyIsRedacted) {
    test::TempHome home;
    auto settings = config::Settings::defaults();
    settings.correction_prompt = "Fix it. password=hunter22x";
    auto context = Json::parse(R"({"accepted_dictionary": [{"description":"token ghp_abcdefghijklmnopqrstuvwxyz0123456789","term":"zentctl"}]})");
    auto prepared = prepare_correction(kKeys, settings, "hello", context);
    ASSERT_TRUE(prepared);
    auto wire = dump_compact(prepared->body);
    EXPECT_EQ(wire.find("ghp_"), std::string::npos);
    EXPECT_EQ(wire.find("hunter22x"), std::string::npos);
    EXPECT_NE(wire.find("User-approved dictionary: [{\\\"description\\\":\\\"token [redacted]\\\""), std::string::npos)
        << wire;

    settings.redaction_enabled = false;  // as a test may set it; loading always turns it on
    prepared = prepare_correction(kKeys, settings, "hello", context);
    ASSERT_TRUE(prepared);
    EXPECT_NE(dump_compact(prepared->body).find("ghp_abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
}

TEST(PrepareCorrection, GatesInOrder) {
    test::TempHome home;
    const auto defaults = config::Settings::defaults();
    auto with = [&](auto change) {
        auto s = defaults;
        change(s);
        return s;
    };
    const credentials::Keys no_key{.cerebras = std::nullopt, .soniox = "sx"};
    const std::string secret = "my key is sk-proj-abcdefghijklmnop1234";
    struct Case {
        const char* name;
        credentials::Keys keys;
        config::Settings settings;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"invalid settings first", no_key,
         with([](auto& s) { s.llm_timeout_ms = 0, s.correction_enabled = false; }), secret,
         "LLM timeout must be between 1 and 600000 milliseconds"},
        {"correction off before all else", no_key, with([](auto& s) { s.correction_enabled = false; }), secret,
         "LLM correction is disabled"},
        {"correction off, blank text", kKeys, with([](auto& s) { s.correction_enabled = false; }), "   ",
         "LLM correction is disabled"},
        {"a secret before the key", no_key, defaults, secret, "Sensitive text detected; correction skipped"},
        {"a secret passes with redaction off", kKeys, with([](auto& s) { s.redaction_enabled = false; }), secret,
         "request"},
        {"blank text, even without a key", no_key, defaults, " \t\n\u3000", "nothing to correct"},
        {"empty text", no_key, defaults, "", "nothing to correct"},
        {"no key", no_key, defaults, "hello", "Cerebras key is not configured"},
        {"all clear", kKeys, defaults, "hello", "request"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.keys, c.settings, c.text), c.expected) << c.name;
}

TEST(CorrectionText, Replies) {
    struct Case {
        const char* name;
        const char* reply;
        std::string expected;
    };
    const std::string truncated = "error: Cerebras correction was truncated";
    const std::string no_text = "error: Cerebras correction response had no text";
    const Case cases[] = {
        {"text, trimmed", R"({"choices":[{"finish_reason":"stop","message":{"content":"  Hello, world.\n"}}]})",
         "Hello, world."},
        {"no finish reason", R"({"choices":[{"message":{"content":"Hi."}}]})", "Hi."},
        {"length with full content", R"({"choices":[{"finish_reason":"length","message":{"content":"Hi."}}]})",
         truncated},
        {"length without content", R"({"choices":[{"finish_reason":"length"}]})", truncated},
        {"only white space", R"({"choices":[{"message":{"content":"  "}}]})", no_text},
        {"content not text", R"({"choices":[{"message":{"content":["Hi."]}}]})", no_text},
        {"no choices", R"({"choices":[]})", no_text},
        {"choices not a list", R"({"choices":"Hi."})", no_text},
        {"a bare string", R"("Hi.")", no_text},
        {"null", "null", no_text},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            got = correction_text(Json::parse(c.reply));
        } catch (const Error& e) {
            got = "error: " + e.message();
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

}  // namespace
}  // namespace kivo::providers
