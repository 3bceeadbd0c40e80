// The drafter's whole road in this process: settings, key, the wl-paste
// stand-in and the chat-completions stand-in.

#include "clipboard_reply/command.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "clipboard_reply/reply.hpp"
#include "config/paths.hpp"
#include "config/settings.hpp"
#include "stand-ins/stand_ins.hpp"
#include "support/stand_in_servers.hpp"
#include "support/support.hpp"

namespace kivo::clipboard_reply {
namespace {

using namespace std::chrono_literals;
using test::message_of;

constexpr const char* kInput = R"({"instruction":" yes, Tuesday "})";
constexpr const char* kSecret = "ghp_abcdefghijklmnopqrstuvwxyz0123456789";

Json completion(const std::string& content, const char* finish = "stop") {
    return Json{{"choices", Json::array({Json{{"finish_reason", finish},
                                             {"index", 0},
                                             {"message", {{"content", content}, {"role", "assistant"}}}}})}};
}

struct Drafter : ::testing::Test {
    Drafter() {
        settings().create(config::Paths::resolve());
        desktop.set_clipboard("Still on for Tuesday?", {"text/plain;charset=utf-8", "text/plain"});
        chat.script({{"POST /v1/chat/completions", {{{"json", completion(R"({"draft":"\nYes, Tuesday works.\n"})")}}}}});
    }
    static config::Settings settings() { return config::Settings::defaults(); }
    void save(const config::Settings& s) { s.save_checked(home.config_dir(), nullptr, false); }
    void reply(const Json& r) { chat.script({{"POST /v1/chat/completions", {r}}}); }
    bool untouched() const { return desktop.calls_of("wl-paste").empty() && chat.requests().empty(); }

    test::TempHome home;
    test::ScopedEnv key{"CEREBRAS_API_KEY", "test-cerebras-key"};
    test::StandIns desktop{{"wl-paste"}};
    test::ChatStandIn chat;
};

TEST_F(Drafter, DraftsTheReplyFromTheCopiedMessageAndTheIntention) {
    auto document = run(kInput);
    EXPECT_EQ(dump_compact(document),
              R"({"composer":{"draft":"Yes, Tuesday works."},"feedback":{"message":"Review the reply in the message composer.","title":"Reply drafted"},"ok":true})");
    EXPECT_EQ(desktop.calls_of("wl-paste"), (std::vector<std::vector<std::string>>{{"--no-newline", "--type", "text"}}));

    auto requests = chat.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["target"], "/v1/chat/completions");
    EXPECT_EQ(test::ChatStandIn::header(request, "authorization"), std::vector<std::string>{"Bearer test-cerebras-key"});
    EXPECT_TRUE(test::ChatStandIn::header(request, "user-agent").empty());
    auto body = Json::parse(request["body"].get<std::string>());
    EXPECT_EQ(body["max_tokens"], 2000);
    EXPECT_EQ(body["reasoning_effort"], "none");
    EXPECT_EQ(body["response_format"], (Json{{"type", "json_object"}}));
    EXPECT_EQ(body["temperature"], 0.2);
    EXPECT_FALSE(body.contains("top_p"));
    EXPECT_EQ(body["messages"][0]["content"], settings().clipboard_reply_prompt);
    EXPECT_EQ(body["messages"][1]["content"],
              R"({"copied_message":"Still on for Tuesday?","spoken_intention":" yes, Tuesday "})");
    EXPECT_TRUE(chat.violations().empty());
}

TEST_F(Drafter, InputSettingsAndKeyAreCheckedBeforeTheClipboardOrTheNetwork) {
    auto padded = [](std::size_t size) {
        std::string s = kInput;
        return s + std::string(size - s.size(), ' ');
    };
    struct Case {
        std::string input;
        const char* error;
    };
    const Case cases[] = {
        {padded(kInputLimit + 1), kInputTooLong},
        {R"({"instruction":"yes","extra":true})", "unknown field `extra`, expected `instruction`"},
        {R"({"instruction":"  "})", "Spoken intention is empty"},
        {Json{{"instruction", std::string(kIntentionLimit + 1, 'a')}}.dump(),
         "Spoken intention is too long or contains invalid text"},
        {R"({"instruction":"a\u0000b"})", "Spoken intention is too long or contains invalid text"},
    };
    for (const auto& c : cases) EXPECT_EQ(message_of([&] { run(c.input); }), c.error) << c.error;
    EXPECT_TRUE(untouched());
    EXPECT_EQ(run(padded(kInputLimit))["ok"], true);
}

TEST_F(Drafter, DisabledVoiceActionsMissingSettingsOrKeyStopItEarly) {
    {
        test::ScopedEnv no_key("CEREBRAS_API_KEY", std::nullopt);
        EXPECT_EQ(message_of([] { run(kInput); }), kNoCerebrasKey);
        auto s = settings();
        s.execution_enabled = false;
        save(s);
        desktop.remove("wl-paste");
        EXPECT_EQ(message_of([] { run(kInput); }), kVoiceActionsDisabled);
    }
    std::filesystem::remove(home.config_dir() / "settings.json");
    EXPECT_NE(message_of([] { run(kInput); }), "(no error)");
    EXPECT_FALSE(std::filesystem::exists(home.config_dir() / "settings.json")) << "never falls back to defaults";
    EXPECT_TRUE(untouched());
}

TEST_F(Drafter, ABlankOrSecretClipboardNeverLeavesTheMachine) {
    desktop.set_clipboard(" \n ", {"text/plain"});
    EXPECT_EQ(message_of([] { run(kInput); }), "Clipboard is empty");
    desktop.set_clipboard(std::string("my token ") + kSecret, {"text/plain"});
    EXPECT_EQ(message_of([] { run(kInput); }), kSensitive);
    desktop.set_clipboard("\x89PNG", {"image/png"});
    EXPECT_EQ(message_of([] { run(kInput); }), kClipboardNoText);
    EXPECT_TRUE(chat.requests().empty());
}

TEST_F(Drafter, RedactionCoversTheWholeBody) {
    auto s = settings();
    s.clipboard_reply_prompt = std::string("Sign with ") + kSecret;
    save(s);
    run(kInput);
    auto requests = chat.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto body = Json::parse(requests[0]["body"].get<std::string>());
    EXPECT_EQ(body["messages"][0]["content"], "Sign with [redacted]");
}

TEST_F(Drafter, ProviderFailuresHaveTheirSentences) {
    struct Case {
        Json reply;
        const char* error;
    };
    const Case cases[] = {
        {{{"status", 429}, {"json", {{"error", "slow down"}}}},
         "Clipboard reply failed with HTTP 429: check provider quota or wait before trying again"},
        {{{"status", 401}}, "Clipboard reply failed with HTTP 401: check your provider key and access"},
        {{{"pad_to", 2'097'153}}, "Clipboard reply response is too large"},
        {{{"text", "not json"}}, "Clipboard reply response was invalid"},
        {{{"json", completion(R"({"draft":"Yes."})", "length")}}, kUnfinished},
        {{{"json", completion(R"({"draft":42})")}}, kNoDraft},
        {{{"json", completion("nope")}}, kInvalidDraft},
        {{{"json", completion(R"({"draft":"  "})")}}, "Reply draft is empty"},
        {{{"json", completion(Json{{"draft", std::string(kDraftLimit + 1, 'a')}}.dump())}},
         "Reply draft is too long or contains invalid text"},
        {{{"reset", true}}, kRequestFailed},
    };
    for (const auto& c : cases) {
        reply(c.reply);
        EXPECT_EQ(message_of([] { run(kInput); }), c.error) << c.reply.dump().substr(0, 200);
    }
}

TEST_F(Drafter, AReplyThatNeverComesEndsAtTheRequestLimit) {
    reply({{"hang", true}});
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(message_of([] { run(kInput, RunLimits{.request = 500ms}); }), kRequestFailed);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 15s);
    // A body that stops half-way is a reply that could not be read.
    reply({{"json", completion(R"({"draft":"Yes."})")}, {"body_delay_ms", 5000}});
    EXPECT_EQ(message_of([] { run(kInput, RunLimits{.request = 500ms}); }), "Clipboard reply response could not be read");
}

}  // namespace
}  // namespace kivo::clipboard_reply
