// The pipeline's last step: which final texts refine an open composer's
// draft, with the chat-completions stand-in as the model.

#include <gtest/gtest.h>

#include "composer/service.hpp"
#include "daemon/engine/pipeline/final_text.hpp"
#include "support/stand_in_servers.hpp"
#include "support/support.hpp"
#include "support/test_runtime.hpp"

namespace kivo::daemon::engine::pipeline {
namespace {

struct FinalText {
    FinalText() {
        keys.cerebras = "csk-test";
        keys.soniox = "soniox-test";
        composer_id = on(composer.begin("earlier", "See you at noon.", "0x1a", "Zentmail")).id;
        auto edit = test::ChatStandIn::completion(R"({"action":"edit","text":"See you at 1 PM."})");
        chat.script({{"POST /v1/chat/completions", Json::array({{{"json", edit}}})}});
    }
    // Runs one awaitable to its end on the shared runtime and hands back its value, so the tests
    // can call coroutine code in a plain, blocking style.
    template <class T>
    T on(runtime::Awaitable<T> step) {
        return test::shared_runtime<2>().block_on(std::move(step));
    }
    // The fixed 250 is the correction time. It comes back unchanged in the expected results and,
    // in the voice action test, in the PlanningStarted event.
    PipelineResult result(std::string text, const store::SessionRecord& record, std::optional<std::string> capture) {
        return on(final_text_result(250, std::move(text), record, client, keys, home.config_dir(), channel.first,
                                    composer, std::move(capture)));
    }

    test::TempHome home;
    test::ChatStandIn chat;
    std::pair<EngineSender, EngineReceiver> channel = engine_channel();
    provider_http::Client client;
    credentials::Keys keys;
    composer::ComposerService composer;
    std::string composer_id;
};

TEST(FinalTextResult, OnlyACapturedNonBlankDictationRefinesTheDraft) {
    auto settings = config::Settings::defaults();
    auto dictation = store::SessionRecord::create("s", settings, Json::object());
    auto replay = store::SessionRecord::create("r", settings, Json{{"replay", true}});
    auto action = store::SessionRecord::create("a", settings, Json::object());
    action.mode = protocol::SessionMode::Execution;
    // Switched off only after the records above are built, so that "uncorrected" alone is created
    // with correction off. Moving this line up would change the other cases, and the model edit at
    // the end would no longer be reached.
    settings.correction_enabled = false;
    auto uncorrected = store::SessionRecord::create("u", settings, Json::object());

    FinalText f;
    const auto id = f.composer_id;
    // The order of the rows matters, since they share one fixture and the request count is a
    // running total. Only the last row reaches the model, so a stray request in any earlier row
    // shows up as a count above 0.
    struct Case {
        const char* name;
        const store::SessionRecord& record;
        std::string text;
        std::optional<std::string> capture;
        PipelineResult result;
        std::size_t requests;  // to the model, so far
    } cases[] = {
        {"no capture", dictation, "make it 1 PM", std::nullopt, result::Dictation{250, "make it 1 PM"}, 0},
        {"replay", replay, "make it 1 PM", id, result::Dictation{250, "make it 1 PM"}, 0},
        {"blank", dictation, " \n", id, result::Dictation{250, " \n"}, 0},
        {"correction off", uncorrected, "bring snacks", id,
         result::ComposerEdit{id, std::nullopt, 250, "bring snacks", "bring snacks", std::nullopt, true}, 0},
        {"closed", dictation, "make it 1 PM", std::string("0f8fad5b-d9cb-469f-a165-70867728950e"),
         result::ComposerEdit{"0f8fad5b-d9cb-469f-a165-70867728950e", std::nullopt, 250, "", "make it 1 PM",
                              "the composer is closed", false},
         0},
        {"model edit", dictation, "make it 1 PM", id,
         result::ComposerEdit{id, 0, 250, "See you at 1 PM.", "make it 1 PM", std::nullopt, false}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(f.result(c.text, c.record, c.capture), c.result);
        EXPECT_EQ(f.chat.requests().size(), c.requests);
    }
    // Two rows above returned an edit or an addition for this composer, yet the draft is still its
    // opening text: the call only describes the change in its result.
    EXPECT_EQ(f.on(f.composer.snapshot())->draft, "See you at noon.") << "completion applies the edit";
}

TEST(FinalTextResult, AVoiceActionIsPlannedWithinItsBound) {
    FinalText f;
    auto settings = config::Settings::defaults();
    // One second is the planning bound. It has to be set before the record is created from these
    // settings, and it must stay below the 3000 ms delay of the slow case for that case to time
    // out.
    settings.execution_timeout_secs = 1;
    auto action = store::SessionRecord::create("a", settings, Json::object());
    action.mode = protocol::SessionMode::Execution;
    // Takes the next event off the engine channel, waiting up to five seconds. It gives nullopt
    // both when no event arrives and when the event is of another kind, so either one fails the
    // assertion in the loop.
    auto planning_started = [&f]() -> std::optional<envelope::PlanningStarted> {
        auto received = f.on(f.channel.second.recv_for(std::chrono::seconds(5)));
        if (!received.value) return std::nullopt;
        auto* started = std::get_if<envelope::PlanningStarted>(&*received.value);
        return started ? std::optional(*started) : std::nullopt;
    };
    const Json reply = test::ChatStandIn::completion("Nothing to open.");

    // The request count runs on from row to row: 1 after the first plan, still 1 after the blank
    // text, then 2 and 3. A timed-out or refused request counts too, because it did reach the
    // model.
    struct Case {
        const char* name;
        Json script;  // the chat stand-in's replies
        std::string text;
        PipelineResult result;
        std::size_t requests;  // to the model, so far
    } cases[] = {
        {"planned", Json::array({{{"json", reply}}}), "what time is it",
         result::Planned{kivo::execution::Plan{.summary = "Nothing to open."}}, 1},
        // A blank transcript plans nothing and asks nobody.
        {"blank", Json::array({{{"json", reply}}}), " ", result::Planned{}, 1},
        {"slower than the bound", Json::array({{{"json", reply}, {"delay_ms", 3000}}}), "what time is it",
         result::Failed{std::nullopt, 250, "Execution planning timed out; no actions ran"}, 2},
        {"refused", Json::array({{{"status", 500}, {"json", {{"error", "down"}}}}}), "what time is it",
         result::Failed{std::nullopt, 250, "Cerebras execution planning failed with HTTP 500"}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round replaces the whole script, which also drops the edit reply that the fixture
        // set up.
        f.chat.script({{"POST /v1/chat/completions", c.script}});
        auto result = f.result(c.text, action, std::nullopt);
        // The planner fills these fields in, so they are emptied before comparing; what is left to
        // check is the summary, or an empty plan for the blank text.
        if (auto* planned = std::get_if<result::Planned>(&result)) {
            // The catalog and the exchange are the planner's own to check.
            planned->plan.catalog_snapshot = Json();
            planned->plan.request.reset();
            planned->plan.response.reset();
        }
        // Keeps only the part before the first colon, leaving out the detail that follows the HTTP
        // status. With no colon, find gives npos and the whole message stays.
        if (auto* failed = std::get_if<result::Failed>(&result); failed && std::string(c.name) == "refused")
            failed->message = failed->message.substr(0, failed->message.find(':'));
        EXPECT_EQ(result, c.result) << variant_name(result);
        EXPECT_TRUE(f.chat.wait_for_event("request", c.requests));
        // One event is taken per round, which leaves the channel empty for the next. Even the
        // blank text must announce planning, although no request follows.
        auto started = planning_started();
        ASSERT_TRUE(started);
        EXPECT_EQ(started->session_id, "a");
        EXPECT_EQ(started->text, c.text);
        EXPECT_EQ(started->correction_ms, 250u);
    }

    // Nobody listens any more: planning never starts.
    f.channel.second = EngineReceiver();
    EXPECT_EQ(f.result("what time is it", action, std::nullopt),
              PipelineResult(result::Failed{std::nullopt, 250, "Service stopped"}));
    // Still the three requests of the loop: with the receiver gone, the call fails before it asks
    // the model, and the correction time of 250 is kept in the failure.
    EXPECT_EQ(f.chat.requests().size(), 3u);
}

}  // namespace
}  // namespace kivo::daemon::engine::pipeline
