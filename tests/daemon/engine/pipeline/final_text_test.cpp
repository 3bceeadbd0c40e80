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
    template <class T>
    T on(runtime::Awaitable<T> step) {
        return test::shared_runtime<2>().block_on(std::move(step));
    }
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
    settings.correction_enabled = false;
    auto uncorrected = store::SessionRecord::create("u", settings, Json::object());

    FinalText f;
    const auto id = f.composer_id;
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
    EXPECT_EQ(f.on(f.composer.snapshot())->draft, "See you at noon.") << "completion applies the edit";
}

}  // namespace
}  // namespace kivo::daemon::engine::pipeline
