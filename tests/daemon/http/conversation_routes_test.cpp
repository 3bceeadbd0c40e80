// The request discussion's routes: the conversation as it stands, and an
// answer relayed to the engine and back, judged by whether the engine's
// object holds "error".

#include <gtest/gtest.h>

#include "route_rig.hpp"

namespace kivo::daemon::testing {
namespace {

namespace routes = daemon::http;

void place(RouteRig& rig) {
    rig.run([](App app) -> runtime::Awaitable<void> {
        auto guard = co_await app.conversation.state().write();
        *guard = action_conversation::Conversation{
            .id = "c-1", .session_id = "s-1", .messages = {Json{{"role", "assistant"}, {"content", "Which one?"}}}};
    }(rig.app()));
}

TEST(ConversationRoutes, TheConversationAndAnswersRelayed) {
    RouteRig rig;
    EXPECT_EQ(rig.call(routes::action_conversation_get(rig.app())).body, R"({"conversation":null})");
    place(rig);
    EXPECT_EQ(rig.call(routes::action_conversation_get(rig.app())).body,
              R"({"conversation":{"busy":false,"id":"c-1","messages":[{"content":"Which one?","role":"assistant"}],)"
              R"("session_id":"s-1"}})");

    auto post = [&rig](Json body) { return routes::action_conversation_message(rig.app(), std::move(body)); };
    for (const auto& bad : {Json{{"id", "c-1"}}, Json{{"id", "c-1"}, {"text", 5}}, Json{{"text", "x"}}})
        EXPECT_EQ(rig.call(post(bad)).status, 422u) << bad;
    EXPECT_TRUE(rig.sent().empty()) << "a bad body never reaches the engine";

    struct Case {
        const char* name;
        std::function<void(Envelope)> engine;
        unsigned status;
        std::string body;
    };
    const Case cases[] = {
        {"accepted",
         [](Envelope m) {
             auto& message = std::get<envelope::ConversationMessage>(m);
             EXPECT_EQ(message.conversation_id, "c-1");
             EXPECT_EQ(message.text, " the second ");
             message.reply.send(Json{{"conversation", {{"busy", true}}}});
         },
         200, R"({"conversation":{"busy":true}})"},
        {"the engine's own ok",
         [](Envelope m) { std::get<envelope::ConversationMessage>(m).reply.send(Json{{"ok", true}, {"conversation", nullptr}}); },
         200, R"({"conversation":null,"ok":true})"},
        {"refused",
         [](Envelope m) {
             std::get<envelope::ConversationMessage>(m).reply.send(Json{{"error", "A reply is already in progress"}});
         },
         400, R"({"error":"A reply is already in progress"})"},
        {"refused with ok false",
         [](Envelope m) { std::get<envelope::ConversationMessage>(m).reply.send(Json{{"error", "x"}, {"ok", false}}); },
         400, R"({"error":"x","ok":false})"},
        {"the reply dropped", [](Envelope) {}, 503, ""},
    };
    for (const auto& c : cases) {
        auto r = rig.with_engine(post({{"id", "c-1"}, {"text", " the second "}, {"session_id", "ignored"}}), c.engine);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
    }

    rig.core.channel.second.close();
    auto stopped = rig.call(post({{"id", "c-1"}, {"text", "x"}}));
    EXPECT_EQ(stopped.status, 503u);
    EXPECT_TRUE(stopped.body.empty());
}

TEST(ConversationRoutes, TheEngineRefusesWithoutACerebrasKey) {
    RouteRig rig(engine::run);
    place(rig);
    auto r = rig.call(routes::action_conversation_message(rig.app(), Json{{"id", "c-1"}, {"text", "the second"}}));
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(body_of(r)["error"], "Configure your Cerebras key");
}

}  // namespace
}  // namespace kivo::daemon::testing
