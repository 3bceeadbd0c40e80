// Planning against the chat-completions stand-in: what the provider is sent,
// and each way a planning ends.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "catalog_home.hpp"
#include "core/error.hpp"
#include "execution/planner.hpp"
#include "support/stand_in_servers.hpp"
#include "support/test_runtime.hpp"

namespace kivo::execution {
namespace {

using namespace std::chrono_literals;
using test::ChatStandIn;

constexpr const char* kChat = "POST /v1/chat/completions";
constexpr const char* kKey = "csk-planning-test-8c2f";

Json reply_with(const Json& message, const char* finish = "stop") {
    return Json{{"choices", Json::array({Json{{"finish_reason", finish}, {"index", 0}, {"message", message}}})}};
}

Json tool_call(const char* name, const Json& arguments) {
    return Json{{"id", "call_1"}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments.dump()}}}};
}

struct PlanFixture {
    PlanFixture() {
        h.desktop_programs();
        h.program("zentctl");
        CatalogHome::write(h.user_apps() / "zentmail.desktop", "[Desktop Entry]\nName=Zentmail\n");
        h.manifest("zentctl.json", R"({"name": "zentctl", "description": "File a task", "argv": ["zentctl", "file"],
            "stdin_json": true, "parameters": {"type": "object", "additionalProperties": false,
            "required": ["heading"], "properties": {"heading": {"type": "string"}}}})");
    }

    Plan plan(std::string text, std::optional<std::string> key = kKey) {
        return test::shared_runtime<2>().block_on(
            execution::plan(std::move(text), h.config_dir(), client, {.cerebras = key, .soniox = std::nullopt}, settings));
    }
    std::string error_of(std::string text, std::optional<std::string> key = kKey) {
        try {
            plan(std::move(text), std::move(key));
        } catch (const Error& e) {
            return e.message();
        }
        return "(planned)";
    }
    void answer(const Json& reply) { chat.script({{kChat, Json::array({reply})}}); }

    CatalogHome h;
    ChatStandIn chat;
    provider_http::Client client;
    config::Settings settings = config::Settings::defaults();
};

TEST(Plan, WhatTheProviderIsSentAndWhatThePlanKeeps) {
    PlanFixture f;
    const Json reply = reply_with(
        Json{{"content", "  Opening Zentmail.  "},
             {"tool_calls", Json::array({tool_call("launch_app", {{"app_id", "zentmail.desktop"}})})}});
    f.answer({{"json", reply}});
    auto plan = f.plan("  open Zentmail");

    auto requests = f.chat.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(f.chat.violations().empty()) << f.chat.violations().front();
    EXPECT_EQ(ChatStandIn::header(requests[0], "Authorization"), std::vector<std::string>{std::string("Bearer ") + kKey});
    const Json body = Json::parse(requests[0]["body"].get<std::string>());
    EXPECT_EQ(body.size(), 10u);
    EXPECT_EQ(body["messages"][1]["content"], "  open Zentmail");
    const std::string system = body["messages"][0]["content"];
    EXPECT_TRUE(system.ends_with(
        "\nCatalog:\n{\"applications\":[{\"id\":\"zentmail.desktop\",\"name\":\"Zentmail\"}]}"))
        << system.substr(system.size() - 200);
    std::vector<std::string> tools;
    for (const auto& t : body["tools"]) tools.push_back(t["function"]["name"]);
    EXPECT_EQ(tools, (std::vector<std::string>{"launch_app", "open_url", "zentctl"}));
    EXPECT_NE(body["tools"][0]["function"]["description"].get<std::string>().find("Focus an already running"),
              std::string::npos);

    EXPECT_EQ(plan.summary, "Opening Zentmail.");
    ASSERT_EQ(plan.calls.size(), 1u);
    EXPECT_EQ(plan.calls[0].resolved->at("desktop_file"), (f.h.user_apps() / "zentmail.desktop").string());
    EXPECT_EQ(plan.request, body);
    EXPECT_EQ(plan.response, reply);
    EXPECT_EQ(plan.catalog_snapshot["builtins"], Json::array({"launch_app", "open_url"}));
    EXPECT_EQ(plan.catalog_snapshot["applications"].size(), 1u);

    // Without an opening verb the snapshot and the offer lose the applications.
    f.answer({{"json", reply_with(Json{{"content", "It is noon."}})}});
    plan = f.plan("what time is it");
    EXPECT_EQ(plan.catalog_snapshot["applications"], Json::array());
    EXPECT_EQ(plan.catalog_snapshot["builtins"], Json::array({"open_url"}));
    const Json second = Json::parse(f.chat.requests().at(1)["body"].get<std::string>());
    EXPECT_EQ(second["messages"][0]["content"].get<std::string>().find("Catalog:"), std::string::npos);
    EXPECT_EQ(plan.summary, "It is noon.");
    EXPECT_TRUE(plan.calls.empty());
}

TEST(Plan, RefusalsBeforeAnythingIsSent) {
    PlanFixture f;
    // A blank instruction: a plan with nothing, no key needed, nothing sent.
    auto blank = f.plan(" \n\t ", std::nullopt);
    EXPECT_EQ(blank.summary, "");
    EXPECT_TRUE(blank.calls.empty());
    EXPECT_FALSE(blank.request);
    EXPECT_FALSE(blank.response);
    EXPECT_EQ(blank.catalog_snapshot["applications"], Json::array());
    EXPECT_EQ(blank.catalog_snapshot["extensions"].size(), 1u);

    EXPECT_EQ(f.error_of("open Zentmail", std::nullopt), "Cerebras key is not configured");
    EXPECT_EQ(f.error_of(std::string(65'537, 'a')), "execution prompt is too large");
    EXPECT_EQ(f.error_of(std::string("a\0", 2)), "execution prompt contains a NUL byte");
    EXPECT_EQ(f.error_of(std::string(65'537, '\0')), "execution prompt contains a NUL byte");

    // A bad manifest's error comes before the missing key.
    f.h.manifest("bad.json", R"({"name": "shell", "description": "", "argv": ["zentctl"]})");
    EXPECT_EQ(f.error_of("open Zentmail", std::nullopt), "execution tool name collides with a built-in: tools.d/bad.json");
    fs::remove(f.h.tools() / "bad.json");

    // Voice actions off: refused before the catalog, so a FIFO manifest is never opened.
    ASSERT_EQ(::mkfifo((f.h.tools() / "x.json").c_str(), 0600), 0);
    f.settings.execution_enabled = false;
    EXPECT_EQ(f.error_of("open Zentmail"), "Voice actions are disabled");
    f.settings.execution_enabled = true;
    EXPECT_EQ(f.error_of("open Zentmail"), "could not read execution tool manifest: tools.d/x.json");
    fs::remove(f.h.tools() / "x.json");

    f.settings.execution_timeout_secs = 0;
    EXPECT_EQ(f.error_of("open Zentmail"), "execution planning timeout must be between 1 and 600 seconds");
    EXPECT_TRUE(f.chat.requests().empty());
}

TEST(Plan, EachWayAReplyEnds) {
    PlanFixture f;
    f.answer({{"json", reply_with(Json::object())}});
    EXPECT_EQ(f.plan(std::string(65'536, 'a')).summary, "Execute the requested actions");  // exactly the bound

    const Json shell = tool_call("shell", {{"command", "touch ran"}});
    const Json good = tool_call("open_url", {{"url", "https://x.example"}});
    const std::pair<Json, std::string> cases[] = {
        {{{"status", 429}}, "Cerebras execution planning failed with HTTP 429: check provider quota or wait before trying again"},
        {{{"status", 401}}, "Cerebras execution planning failed with HTTP 401: check your provider key and access"},
        {{{"text", "nope"}}, "Cerebras execution planning response was invalid"},
        {{{"pad_to", 2'097'153}}, "Cerebras execution planning response is too large"},
        {{{"json", reply_with(Json{{"content", "partial"}, {"tool_calls", Json::array({good})}}, "length")}},
         "execution planning response was truncated"},
        {{{"json", Json{{"choices", Json::array()}}}}, "execution planning response had no message"},
        {{{"json", reply_with(Json{{"content", nullptr}, {"tool_calls", Json::array({good})}})}},
         "Execute the requested actions | 1"},
        {{{"json", reply_with(Json{{"tool_calls", Json::array({good, good, good, Json("broken"), good})}})}},
         "execution plan exceeds the four-call limit"},
        {{{"json", reply_with(Json{{"tool_calls", Json::array({shell})}})}}, "Requested action is disabled"},
    };
    for (const auto& [scripted, expected] : cases) {
        f.answer(scripted);
        std::string got;
        try {
            auto plan = f.plan("please open the page");
            got = plan.summary + " | " + std::to_string(plan.calls.size());
        } catch (const Error& e) {
            got = e.message();
        }
        EXPECT_EQ(got, expected) << dump_compact(scripted).substr(0, 100);
    }
    EXPECT_TRUE(f.chat.violations().empty()) << f.chat.violations().front();
}

TEST(Plan, NoReply) {
    PlanFixture f;
    f.settings.execution_timeout_secs = 1;
    f.answer({{"hang", true}});
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(f.error_of("open Zentmail"), "execution planning timed out");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);

    f.answer({{"reset", true}});
    EXPECT_EQ(f.error_of("open Zentmail"), "execution planning request failed");

    test::ScopedEnv closed("KIVO_CEREBRAS_API_BASE", "http://127.0.0.1:" + std::to_string(test::closed_loopback_port()));
    EXPECT_EQ(f.error_of("open Zentmail"), "execution planning request failed");
}

}  // namespace
}  // namespace kivo::execution
