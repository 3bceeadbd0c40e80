// The classifier against the chat-completions stand-in.

#include <gtest/gtest.h>

#include <chrono>

#include "core/error.hpp"
#include "edit_classification/classifier.hpp"
#include "evidence.hpp"
#include "provider_http/provider_http.hpp"
#include "runtime/runtime.hpp"
#include "support/stand_in_servers.hpp"
#include "support/support.hpp"

namespace kivo::edit_classification {
namespace {

using test::ChatStandIn;
using Clock = std::chrono::steady_clock;

// Scripts are keyed by method and path, so a reply is handed out for this endpoint.
constexpr const char* kChat = "POST /v1/chat/completions";
constexpr const char* kKey = "csk-classify-test-key";

Json reply_with(std::string content) {
    return {{"json",
             {{"choices", Json::array({{{"finish_reason", "stop"},
                                        {"index", 0},
                                        {"message", {{"content", content}, {"role", "assistant"}}}}})}}}};
}

// A plain struct rather than a test fixture class, so that an ordinary function such as
// `expect_timeout` can build one too.
struct ClassifierFixture {
    ClassifierFixture() {
        settings.focused_text_enabled = true;
        settings.edit_dictionary_suggestions_enabled = true;
        keys.cerebras = kKey;
    }

    // The classification's result, or the message it failed with.
    std::variant<std::optional<Correction>, std::string> classify(Correction correction = testing::logs_to_lags()) {
        // The coroutine takes everything as by-value parameters and captures nothing. Parameters
        // are kept in the coroutine's own frame, while captures would stay in the lambda object
        // and could be gone when the coroutine resumes.
        auto run = [](provider_http::Client client, credentials::Keys keys, config::Settings settings,
                      Correction correction) -> runtime::Awaitable<std::variant<std::optional<Correction>, std::string>> {
            CerebrasClassifier classifier;
            try {
                co_return co_await classifier.classify(std::move(client), std::move(keys), std::move(settings),
                                                       std::move(correction));
            } catch (const Error& e) {
                co_return std::string(e.what());
            }
        };
        // Client, keys and settings are passed as copies, so a test can change the fixture's
        // fields and classify again.
        return runtime.block_on(run(client, keys, settings, std::move(correction)));
    }

    // Gives a readable text when nothing failed, whether or not a correction was approved, so a
    // mismatch shows up as a comparison and not as an exception from `std::get`.
    std::string failure(Correction correction = testing::logs_to_lags()) {
        auto outcome = classify(std::move(correction));
        return std::holds_alternative<std::string>(outcome) ? std::get<std::string>(outcome) : "(no error)";
    }

    test::TempHome home;
    ChatStandIn chat;
    runtime::Runtime runtime{2};
    provider_http::Client client;
    config::Settings settings = config::Settings::defaults();
    credentials::Keys keys;
};

TEST(EditClassifier, SendsTheEvidenceAndApprovesTheVerdict) {
    ClassifierFixture f;
    f.chat.script({{kChat, Json::array({reply_with(
                               R"({"decision":"dictionary_correction","original":"logs","replacement":"lags"})")})}});
    auto outcome = f.classify();
    // The streamed message is evaluated just on failure, and then the variant holds the string, so
    // this `std::get` cannot throw.
    ASSERT_TRUE(std::holds_alternative<std::optional<Correction>>(outcome)) << std::get<std::string>(outcome);
    EXPECT_EQ(std::get<std::optional<Correction>>(outcome), testing::logs_to_lags());

    auto requests = f.chat.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["target"], "/v1/chat/completions");
    // The prompt and model are spliced in from the settings through the same JSON quoting, so a
    // new default prompt does not break the test, while the rest of the body is compared byte for
    // byte.
    EXPECT_EQ(requests[0]["body"],
              R"({"max_tokens":180,"messages":[{"content":)" + Json(f.settings.edit_classification_prompt).dump() +
                  R"(,"role":"system"},{"content":"{\"dictation_excerpt\":\"Check the lags.\",\"original\":\"logs\",)"
                  R"(\"replacement\":\"lags\"}","role":"user"}],"model":)" + Json(f.settings.llm_model).dump() +
                  R"(,"reasoning_effort":"none","response_format":{"type":"json_object"},"stream":false,"temperature":0})");
    // Comparing the full list of values also shows that each header was sent exactly once.
    EXPECT_EQ(ChatStandIn::header(requests[0], "User-Agent"), std::vector<std::string>{"kivo/0.2.0-beta.2"});
    EXPECT_EQ(ChatStandIn::header(requests[0], "Authorization"), std::vector<std::string>{std::string("Bearer ") + kKey});
    EXPECT_TRUE(f.chat.violations().empty()) << f.chat.violations().front();

    // A verdict of another kind is an answer too: no correction, no error.
    f.chat.script({{kChat, Json::array({reply_with(R"({"decision":"semantic_or_style"})")})}});
    outcome = f.classify();
    ASSERT_TRUE(std::holds_alternative<std::optional<Correction>>(outcome)) << std::get<std::string>(outcome);
    EXPECT_EQ(std::get<std::optional<Correction>>(outcome), std::nullopt);
}

TEST(EditClassifier, RefusesBeforeAnyRequest) {
    ClassifierFixture f;
    f.settings.edit_dictionary_suggestions_enabled = false;
    // With the switch off and no key either, the answer is the disabled message, so the switch is
    // judged before the key.
    f.keys = {};
    EXPECT_EQ(f.failure(), "Edit suggestions disabled");

    f.settings.edit_dictionary_suggestions_enabled = true;
    f.keys.cerebras = "  ";
    EXPECT_EQ(f.failure(), "Cerebras key unavailable");
    auto bad = testing::logs_to_lags();
    // Without its outer spaces this equals the original "logs", so the edit changes nothing. The
    // key is still blank at this point.
    bad.replacement = " logs ";
    EXPECT_EQ(f.failure(bad), "Invalid edit evidence");  // evidence is judged before the key
    f.keys.cerebras = kKey;
    bad = testing::logs_to_lags();
    bad.dictation_excerpt = "Check the lags, password=hunter22";
    EXPECT_EQ(f.failure(bad), "Sensitive edit skipped");

    // The messages alone would not show that the refusals are local; an empty request log does.
    EXPECT_TRUE(f.chat.requests().empty());
}

TEST(EditClassifier, ProviderFailuresAreSentences) {
    ClassifierFixture f;
    // The status code goes into the message, while the provider's own text, "overloaded", does
    // not.
    f.chat.script({{kChat, Json::array({{{"status", 503}, {"json", {{"error", "overloaded"}}}}})}});
    EXPECT_EQ(f.failure(), "Edit classification failed with HTTP 503: check provider availability");

    f.chat.script({{kChat, Json::array({{{"text", "not json"}}})}});
    EXPECT_EQ(f.failure(), "Edit classification response was invalid");

    // These bytes are not an HTTP response, so there is no status to report and the general
    // request failure is used.
    f.chat.script({{kChat, Json::array({{{"raw", "garbage\r\n\r\n"}}})}});
    EXPECT_EQ(f.failure(), "Edit classification request failed");
}

// The outer limit bounds the whole exchange; the request sets none itself.
void expect_timeout(std::uint64_t llm_timeout_ms, int reply_after_ms, std::chrono::milliseconds limit) {
    ClassifierFixture f;
    f.settings.llm_timeout_ms = llm_timeout_ms;
    // The delayed verdict is a valid one that would raise no error, so if the limit did not fire,
    // `failure()` would return "(no error)".
    f.chat.script({{kChat, Json::array({{{"delay_ms", reply_after_ms},
                                         {"json", reply_with(R"({"decision":"uncertain"})")["json"]}}})}});
    auto started = Clock::now();
    EXPECT_EQ(f.failure(), "Edit classification timed out");
    auto took = Clock::now() - started;
    // The margins allow for timer rounding and a slow machine: a limit of 2000 ms accepts from
    // 1950 up to just under 5000 ms.
    EXPECT_GE(took, limit - std::chrono::milliseconds(50));
    EXPECT_LT(took, limit + std::chrono::seconds(3));
}

TEST(EditClassifier, DefaultLimitIsTwoSeconds) { expect_timeout(2000, 3000, std::chrono::milliseconds(2000)); }

TEST(EditClassifier, LimitIsCappedAtFifteenSeconds) {
    // The reply comes at 16 s, between the cap of 15 s and the configured 20 s. If the setting
    // were used uncapped, the reply would arrive in time and no timeout would be reported.
    expect_timeout(20'000, 16'000, std::chrono::milliseconds(15'000));
}

}  // namespace
}  // namespace kivo::edit_classification
