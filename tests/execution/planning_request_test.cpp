// What the model is offered and asked, and how its reply is read.

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/unicode.hpp"
#include "execution/planning_request.hpp"
#include "sample_catalog.hpp"
#include "support/support.hpp"

namespace kivo::execution {
namespace {

// The sample as the default settings configure it: no shell.
CatalogData offered_catalog() {
    auto catalog = sample_catalog();
    catalog.catalog["builtins"] = Json::array({"launch_app", "open_url"});
    return catalog;
}

std::vector<std::string> tool_names(const Json& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t["function"]["name"]);
    return out;
}

TEST(ModelTools, TheOffer) {
    auto catalog = offered_catalog();
    auto tools = model_tools(catalog);
    EXPECT_EQ(tool_names(tools), (std::vector<std::string>{"launch_app", "open_url", "zentctl", "lock_screen"}));
    EXPECT_EQ(dump_compact(tools[0]),
              R"({"function":{"description":"Focus an already running installed XDG desktop application, or launch it )"
              R"(when no matching window exists. Use the desktop-file ID from the catalog (the name is shown for )"
              R"(recognition).","name":"launch_app","parameters":{"additionalProperties":false,"properties":)"
              R"({"app_id":{"type":"string"}},"required":["app_id"],"type":"object"}},"type":"function"})");
    EXPECT_EQ(dump_compact(tools[1]),
              R"({"function":{"description":"Open an http or https URL in the user's default browser.",)"
              R"("name":"open_url","parameters":{"additionalProperties":false,"properties":{"url":{"type":"string"}},)"
              R"("required":["url"],"type":"object"}},"type":"function"})");
    EXPECT_EQ(tools[2], (Json{{"type", "function"},
                              {"function",
                               {{"name", "zentctl"}, {"description", "File a task"}, {"parameters", zentctl_schema()}}}}));

    catalog.catalog["builtins"] = Json::array({"shell"});
    EXPECT_EQ(dump_compact(model_tools(catalog)[0]),
              R"({"function":{"description":"Run an unrestricted local shell command with bash. Use only when the )"
              R"(spoken request clearly asks for it; power actions such as sleep and shutdown are permitted.",)"
              R"("name":"shell","parameters":{"additionalProperties":false,"properties":{"command":{"type":"string"},)"
              R"("timeout_secs":{"maximum":600,"minimum":1,"type":"integer"}},"required":["command"],)"
              R"("type":"object"}},"type":"function"})");

    catalog.catalog["builtins"] = Json::array({"open_url", "launch_app", "shell"});
    EXPECT_EQ(tool_names(model_tools(catalog)),
              (std::vector<std::string>{"launch_app", "open_url", "shell", "zentctl", "lock_screen"}));
    catalog.apps.clear();
    EXPECT_EQ(model_tools(catalog)[0]["function"]["description"],
              "Launch an installed XDG desktop application by its desktop-file ID.");
    catalog.catalog["builtins"] = "launch_app";
    EXPECT_EQ(tool_names(model_tools(catalog)), (std::vector<std::string>{"zentctl", "lock_screen"}));
    catalog.catalog.erase("builtins");
    EXPECT_EQ(tool_names(model_tools(catalog)), (std::vector<std::string>{"zentctl", "lock_screen"}));

    EXPECT_EQ(dump_compact(model_catalog(offered_catalog().catalog)),
              R"([{"id":"mail-web.desktop","name":"Mail"},{"id":"zentmail.desktop","name":"Zentmail"}])");
    EXPECT_EQ(dump_compact(model_catalog(Json::parse(R"({"applications":[{"id":"a"},7]})"))),
              R"([{"id":"a","name":null},{"id":null,"name":null}])");
    EXPECT_EQ(model_catalog(Json::parse(R"({"applications":{}})")), Json::array());
}

TEST(PlanningRequest, TheBody) {
    auto settings = config::Settings::defaults();
    auto catalog = offered_catalog();
    auto body = planning_request(settings, "  open Zentmail\n", catalog);
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"max_tokens", "messages", "model", "parallel_tool_calls",
                                              "reasoning_effort", "stream", "temperature", "tool_choice", "tools",
                                              "top_p"}));
    EXPECT_EQ(body["max_tokens"], 1600);
    EXPECT_EQ(body["model"], settings.execution_model);
    EXPECT_EQ(body["parallel_tool_calls"], true);
    EXPECT_EQ(body["reasoning_effort"], "none");
    EXPECT_EQ(body["stream"], false);
    EXPECT_EQ(body["tool_choice"], "auto");
    EXPECT_EQ(body["tools"], model_tools(catalog));
    const auto text = dump_compact(body);
    EXPECT_NE(text.find(R"("temperature":0.1,)"), std::string::npos);
    EXPECT_NE(text.find(R"("top_p":0.9})"), std::string::npos);

    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][1], (Json{{"content", "  open Zentmail\n"}, {"role", "user"}}));
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_EQ(body["messages"][0]["content"],
              settings.execution_prompt + "\n\n" + settings.execution_tools_prompt + "\n" +
                  settings.execution_catalog_prompt + "\nCatalog:\n" +
                  R"({"applications":[{"id":"mail-web.desktop","name":"Mail"},{"id":"zentmail.desktop","name":"Zentmail"}]})");

    restrict_app_catalog(catalog, false);
    body = planning_request(settings, "what time is it", catalog);
    EXPECT_EQ(body["messages"][0]["content"], settings.execution_prompt + "\n\n" + settings.execution_tools_prompt);
    EXPECT_EQ(tool_names(body["tools"]), (std::vector<std::string>{"open_url", "zentctl", "lock_screen"}));
}

TEST(PlanningRequest, OpeningVerbs) {
    const std::pair<const char*, bool> cases[] = {
        {"open Zentmail", true},
        {"  Open Zentmail", true},
        {"Please, open the browser", true},
        {"please,, open it", true},
        {"PLEASE launch it", true},
        {"bitte öffne den Browser", true},
        {"BITTE ÖFFNE den Browser", true},
        {"Starte Zentmail", true},
        {"Start", true},
        {"launch\u3000it", true},
        {"Open, please", false},
        {"open. Zentmail", false},
        {"Please, open, Zentmail", false},
        {"can you open Zentmail", false},
        {"please", false},
        {"please please open", false},
        {"opening Zentmail", false},
        {"", false},
        {"   ", false},
    };
    for (const auto& [text, wanted] : cases) EXPECT_EQ(wants_app_opening(text), wanted) << text;

    const std::vector<Json> conversation = {
        Json{{"role", "assistant"}, {"content", "open Zentmail"}},
        Json{{"role", "user"}, {"content", "Which app?"}},
    };
    EXPECT_FALSE(conversation_wants_app_opening(conversation));
    auto with_opening = conversation;
    with_opening.push_back(Json{{"role", "user"}, {"content", "Please, open Zentmail"}});
    EXPECT_TRUE(conversation_wants_app_opening(with_opening));
    EXPECT_FALSE(conversation_wants_app_opening({Json{{"role", "user"}, {"content", Json::array({"open"})}},
                                                 Json{{"role", "User"}, {"content", "open it"}}, Json("open")}));
}

TEST(PlanningRequest, Restriction) {
    auto catalog = offered_catalog();
    const auto before = catalog.catalog;
    restrict_app_catalog(catalog, true);
    EXPECT_EQ(catalog.catalog, before);
    EXPECT_EQ(catalog.apps.size(), 2u);

    restrict_app_catalog(catalog, false);
    EXPECT_TRUE(catalog.apps.empty());
    EXPECT_EQ(catalog.catalog["applications"], Json::array());
    EXPECT_EQ(catalog.catalog["builtins"], Json::array({"open_url"}));
    EXPECT_EQ(catalog.catalog["extensions"], before["extensions"]);

    // Opening asked, but launch_app not offered (desktop tools off): no applications either.
    auto desktop_off = offered_catalog();
    desktop_off.catalog["builtins"] = Json::array({"shell"});
    restrict_app_catalog(desktop_off, true);
    EXPECT_TRUE(desktop_off.apps.empty());
    EXPECT_EQ(desktop_off.catalog["applications"], Json::array());
    EXPECT_EQ(desktop_off.catalog["builtins"], Json::array({"shell"}));
}

TEST(PlanReply, Reading) {
    const auto catalog = offered_catalog();
    auto reply = [](Json message, const char* finish = "stop") {
        return Json{{"choices", Json::array({Json{{"finish_reason", finish}, {"index", 0}, {"message", message}}})}};
    };
    const Json call = Json::parse(R"({"id":"c1","type":"function","function":{"name":"open_url",
        "arguments":"{\"url\":\"https://x.example\"}"}})");
    auto read = [&](const Json& r) -> std::string {
        try {
            auto out = read_plan_reply(r, catalog);
            return out.summary + " | " + std::to_string(out.calls.size());
        } catch (const Error& e) {
            return e.message();
        }
    };
    const std::pair<Json, std::string> cases[] = {
        {reply(Json{{"content", "  Opening it.\n"}}), "Opening it. | 0"},
        {reply(Json{{"content", nullptr}, {"tool_calls", Json::array({call})}}), "Execute the requested actions | 1"},
        {reply(Json{{"tool_calls", Json::array({call})}}), "Execute the requested actions | 1"},
        {reply(Json{{"content", " \n "}, {"tool_calls", nullptr}}), "Execute the requested actions | 0"},
        {reply(Json{{"content", 5}}), "Execute the requested actions | 0"},
        {reply(Json::object()), "Execute the requested actions | 0"},
        {reply(Json{{"content", "cut"}, {"tool_calls", Json::array({call})}}, "length"),
         "execution planning response was truncated"},
        {reply(Json("x"), "length"), "execution planning response was truncated"},
        {reply(Json("x")), "execution planning response had no message"},
        {Json{{"choices", Json::array()}}, "execution planning response had no message"},
        {Json::array(), "execution planning response had no message"},
        {reply(Json{{"content", "ok"}, {"tool_calls", Json::object()}}), "execution tool calls were malformed"},
    };
    for (const auto& [r, expected] : cases) EXPECT_EQ(read(r), expected) << dump_compact(r);

    // The cut counts characters: 65,537 two-byte characters keep 65,536 of them.
    std::string long_text;
    for (int i = 0; i < 65'537; ++i) long_text += "\xc3\xa9";
    auto out = read_plan_reply(reply(Json{{"content", long_text}}), catalog);
    EXPECT_EQ(unicode::scalar_count(out.summary), 65'536u);
    EXPECT_EQ(out.summary.size(), 2u * 65'536u);
}

}  // namespace
}  // namespace kivo::execution
