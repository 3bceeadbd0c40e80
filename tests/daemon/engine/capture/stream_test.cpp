// A session's stream against the Soniox stand-in: progress reaches the engine
// as messages, dropping the session stops the provider hearing anything more,
// and a closed engine channel ends only the forwarder.

#include <gtest/gtest.h>

#include "daemon/engine/capture/stream.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/stand_in_servers.hpp"
#include "support/support.hpp"

namespace kivo::daemon::engine::capture {
namespace {

namespace rt = kivo::runtime;
using namespace std::chrono_literals;

// The order of the members matters: the scope is built on the runtime's executor, so the runtime
// is declared before it and outlives it.
struct StreamFixture {
    test::TempHome home;
    test::SonioxStandIn server;
    rt::Runtime runtime{2};
    rt::TaskScope scope{runtime.executor()};
    config::Settings settings;
    credentials::Keys keys;

    StreamFixture() {
        settings.request_timeout_secs = 10;
        keys.soniox = "test-key";
    }
    // Closing the scope needs a running runtime, so it happens in the destructor body, before any
    // member is destroyed. Tasks get up to ten seconds to end.
    ~StreamFixture() { runtime.block_on(scope.close(10s)); }
};

TEST(Stream, ProgressReachesTheEngineAndTheTaskHoldsTheResult) {
    StreamFixture f;
    // One response carries a final token and an unfinished one. The result is expected to hold
    // "hi" alone, without the pending " th".
    f.server.script_text(R"({"events":[{"send":{"tokens":[{"text":"hi","is_final":true},{"text":" th","is_final":false}]}}]})");
    auto [engine_tx, engine_rx] = engine_channel();
    auto [session, audio] = open_stream(f.scope, f.settings, f.keys, {"Kivo"}, "s-1", engine_tx);
    EXPECT_FALSE(session.replay_feeder);
    // The call returns a refusal, so false means that the chunk was accepted.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(audio.send_or_refusal(stt::AudioChunk(3200)));
    { auto ended = std::move(audio); }

    auto result = f.runtime.block_on(session.task.join());
    EXPECT_EQ(result.text, "hi");
    // The task can finish while updates are still being passed on. Waiting for the forwarder
    // ensures that the loop below, which does not wait, finds all of them.
    EXPECT_TRUE(f.runtime.block_on(session.forwarder.wait_for(10s)));
    std::vector<stt::StreamUpdate> updates;
    while (auto message = engine_rx.try_recv()) {
        auto* progress = std::get_if<envelope::StreamProgress>(&*message);
        ASSERT_TRUE(progress);
        EXPECT_EQ(progress->session_id, "s-1");
        updates.push_back(progress->update);
    }
    ASSERT_GE(updates.size(), 3u);
    EXPECT_TRUE(updates.front().event && std::holds_alternative<stt::Connected>(*updates.front().event));
    // The last update has no event, carries the final text and is marked as final.
    EXPECT_EQ(updates.back(), (stt::StreamUpdate{std::nullopt, "hi", true}));
    // The configuration's text field is itself a string of serialized JSON, so the term list is
    // searched for as a piece of text.
    EXPECT_EQ(f.server.events("configuration").at(0)["text"].get<std::string>().find(R"("terms":["Kivo"])") !=
                  std::string::npos,
              true);
    EXPECT_EQ(f.server.violations(), std::vector<std::string>{});
}

TEST(Stream, DroppingTheSessionWhileAudioFlowsSendsNoEndMark) {
    StreamFixture f;
    auto [engine_tx, engine_rx] = engine_channel();
    auto opened = open_stream(f.scope, f.settings, f.keys, {}, "s-2", engine_tx);
    auto& audio = opened.second;
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(audio.send_or_refusal(stt::AudioChunk(3200)));
    // Waits until the provider has received three audio messages, so the session is dropped in the
    // middle of a working stream and not while it is still connecting.
    ASSERT_TRUE(f.server.wait_for([](const std::vector<Json>& log) {
        return std::count_if(log.begin(), log.end(), [](const Json& e) { return e.value("type", "") == "binary"; }) >= 3;
    }));
    // The handle is taken before the session is moved away, because it is the test's remaining way
    // to ask whether the forwarder ended.
    auto forwarder = opened.first.forwarder.abort_handle();
    { auto dropped = std::move(opened.first); }
    // The capture still holds its sender and goes on sending: nobody listens.
    for (int i = 0; i < 4; ++i) (void)audio.send_or_refusal(stt::AudioChunk(3200));

    ASSERT_TRUE(f.server.wait_for_event("closed"));
    EXPECT_TRUE(f.server.events("end_of_audio").empty());
    // The connection is cut rather than closed in order. An end mark would have asked the provider
    // to complete a transcript that nobody wants any more.
    EXPECT_EQ(f.server.events("closed").at(0)["close_frame_received"], false);
    EXPECT_EQ(f.server.violations(), std::vector<std::string>{});
    EXPECT_TRUE(test::eventually([&] { return forwarder.finished(); }));
}

TEST(Stream, AClosedEngineChannelEndsOnlyTheForwarder) {
    StreamFixture f;
    f.server.script_text(R"({"events":[{"send":{"tokens":[{"text":"a","is_final":false}]}}]})");
    auto [engine_tx, engine_rx] = engine_channel();
    { auto gone = std::move(engine_rx); }
    auto [session, audio] = open_stream(f.scope, f.settings, f.keys, {}, "s-3", engine_tx);
    EXPECT_FALSE(audio.send_or_refusal(stt::AudioChunk(3200)));
    EXPECT_TRUE(f.runtime.block_on(session.forwarder.wait_for(10s)));
    // The audio is still open, so the transcription has to be running although its progress no
    // longer has a reader.
    EXPECT_FALSE(session.task.finished());
    { auto ended = std::move(audio); }
    // Ending the audio lets the task complete normally, with its responses still collected in the
    // metadata.
    EXPECT_EQ(f.runtime.block_on(session.task.join()).metadata["responses"].size(), 2u);
}

TEST(Stream, WithoutAKeyTheTaskEndsAtOnceWithoutConnecting) {
    StreamFixture f;
    f.keys.soniox.reset();
    auto [engine_tx, engine_rx] = engine_channel();
    auto [session, audio] = open_stream(f.scope, f.settings, f.keys, {}, "s-4", engine_tx);
    // Waiting reports only that the task ended. The failure itself is fetched from the task and
    // raised again below, so that its message can be checked.
    EXPECT_TRUE(f.runtime.block_on(session.task.wait_for(10s)));
    try {
        std::rethrow_exception(session.task.error());
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Soniox key is not configured");
    }
    // No upgrade request reached the server, so the missing key was noticed before any connection
    // was tried.
    EXPECT_TRUE(f.server.events("upgrade").empty());
}

}  // namespace
}  // namespace kivo::daemon::engine::capture
