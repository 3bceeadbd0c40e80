// `kivo draft-clipboard-reply` as the voice actions run it: no daemon, the
// intention on standard input, the document on standard output.

#include <gtest/gtest.h>

#include "config/paths.hpp"
#include "config/settings.hpp"
#include "stand-ins/stand_ins.hpp"
#include "support/stand_in_servers.hpp"
#include "support/support.hpp"

namespace kivo {
namespace {

TEST(DraftClipboardReplyCommand, PrintsTheDraftForTheComposerAndNothingOnFailure) {
    test::TempHome home;
    test::StandIns desktop({"wl-paste"});
    test::ChatStandIn chat;
    config::Settings::defaults().create(config::Paths::resolve());
    desktop.set_clipboard("Still on for Tuesday?", {"text/plain;charset=utf-8", "text/plain"});
    // The content is itself JSON held in a string, hence the double escaping. Its draft has a line
    // break at each end, and the output expected below has neither.
    chat.script(Json::parse(R"({"POST /v1/chat/completions": [{"json": {"choices": [
        {"finish_reason": "stop", "message": {"content": "{\"draft\":\"\\nYes, Tuesday works.\\n\"}"}}]}}]})"));
    // The instructions file does not exist, yet the first run must succeed, so the command cannot
    // depend on reading it.
    const std::vector<std::string> command = {"draft-clipboard-reply", "--instructions", "/nonexistent"};
    const test::RunOptions with_key{.stdin_data = R"({"instruction":" yes, Tuesday "})",
                                    .env = {{"CEREBRAS_API_KEY", "test-cerebras-key"}}};

    auto drafted = test::run_kivo(command, with_key);
    EXPECT_EQ(drafted.status, 0) << drafted.err;
    // Compared as text, so the order of the keys and the single closing line break count too.
    EXPECT_EQ(drafted.out,
              R"({"composer":{"draft":"Yes, Tuesday works."},"feedback":{"message":"Review the reply in the message composer.","title":"Reply drafted"},"ok":true})"
              "\n");
    EXPECT_EQ(drafted.err, "");
    EXPECT_FALSE(std::filesystem::exists(home.runtime_dir() / "kivo.sock")) << "no daemon is involved";

    auto keyless = with_key;
    keyless.env = {};
    auto failed = test::run_kivo(command, keyless);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "Error: Cerebras key is not configured\n");
    // Still one request: the run without a key failed before asking the model.
    EXPECT_EQ(chat.requests().size(), 1u);
}

}  // namespace
}  // namespace kivo
