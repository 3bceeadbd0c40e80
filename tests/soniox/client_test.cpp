// The Soniox client and the stream task against the Soniox stand-in: what
// goes over the wire, how responses become updates and a result, every
// failure sentence, the bounds, keys and secrets, and TLS.

#include <gtest/gtest.h>

#include <optional>

#include "core/error.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "soniox/client.hpp"
#include "soniox/transcribe.hpp"
#include "support/stand_in_servers.hpp"
#include "support/support.hpp"

namespace kivo::soniox {
namespace {

namespace rt = kivo::runtime;
using namespace std::chrono_literals;
using test::SonioxStandIn;

struct Run {
    std::string url;
    std::string key = "test-key";
    std::string hints;
    std::string context;
    std::vector<std::string> terms;
    std::uint64_t timeout_secs = 10;
    std::vector<stt::AudioChunk> audio = {stt::AudioChunk(3200)};
    // Keeps the audio open until the run has ended.
    bool hold_audio = false;
};

struct Outcome {
    std::optional<stt::StreamResult> result;
    std::string error;  // what() of the failure
    std::optional<stt::IncompleteTranscript> incomplete;
    std::vector<stt::StreamUpdate> updates;
    rt::Duration elapsed{};
};

// Big enough that no update of these tests is dropped.
constexpr std::size_t kManyUpdates = 20000;

using Call = std::function<rt::Awaitable<stt::StreamResult>(stt::AudioReceiver, stt::UpdateSender)>;

// Awaits a run into `out`: its result, or its failure's sentence.
rt::Awaitable<void> settle(Outcome& out, rt::Awaitable<stt::StreamResult> running) {
    try {
        out.result = co_await std::move(running);
    } catch (const stt::IncompleteTranscript& e) {
        out.incomplete = e;
        out.error = e.what();
    } catch (const Error& e) {
        out.error = e.what();
    }
}

rt::Awaitable<Outcome> collect(std::vector<stt::AudioChunk> audio, bool hold_audio, Call call) {
    auto audio_channel = rt::channel<stt::AudioChunk>(stt::kAudioChannelCapacity);
    auto update_channel = rt::channel<stt::StreamUpdate>(kManyUpdates);
    std::optional<stt::AudioSender> audio_tx(std::move(audio_channel.first));
    for (auto& chunk : audio) EXPECT_FALSE(audio_tx->send_or_refusal(std::move(chunk)));
    if (!hold_audio) audio_tx.reset();
    Outcome out;
    auto started = rt::Clock::now();
    auto running = settle(out, call(std::move(audio_channel.second), std::move(update_channel.first)));
    co_await std::move(running);
    out.elapsed = rt::Clock::now() - started;
    audio_tx.reset();
    while (auto update = update_channel.second.try_recv()) out.updates.push_back(std::move(*update));
    co_return out;
}

Outcome stream(rt::Runtime& runtime, const Run& run) {
    Call call = [run](stt::AudioReceiver audio, stt::UpdateSender updates) {
        return transcribe_stream_with_terms_at(run.url, run.key, run.hints, run.context, run.terms, run.timeout_secs,
                                               std::move(audio), std::move(updates));
    };
    return runtime.block_on(collect(run.audio, run.hold_audio, std::move(call)));
}

Outcome transcribe(rt::Runtime& runtime, config::Settings settings, credentials::Keys keys,
                   std::vector<std::string> terms) {
    Call call = [settings, keys, terms](stt::AudioReceiver audio, stt::UpdateSender updates) {
        return stt::transcribe(settings, keys, terms, std::move(audio), std::move(updates));
    };
    return runtime.block_on(collect({stt::AudioChunk(3200)}, false, std::move(call)));
}

// "connected", "first_partial", "progress F/T" or "text", then the preview
// and whether it is settled.
std::string describe(const stt::StreamUpdate& update) {
    std::string event = "text";
    if (update.event) {
        if (std::holds_alternative<stt::Connected>(*update.event)) event = "connected";
        if (std::holds_alternative<stt::FirstPartial>(*update.event)) event = "first_partial";
        if (auto* p = std::get_if<stt::AudioProgress>(&*update.event))
            event = "progress " + std::to_string(p->final_audio_proc_ms) + "/" +
                    std::to_string(p->total_audio_proc_ms);
    }
    return event + " [" + update.preview + "]" + (update.settled ? " settled" : "");
}

std::vector<std::string> describe(const std::vector<stt::StreamUpdate>& updates) {
    std::vector<std::string> out;
    for (const auto& u : updates) out.push_back(describe(u));
    return out;
}

// The events of the last connection named `name`.
std::vector<Json> last_connection(const SonioxStandIn& server, std::string_view name = "") {
    auto upgrades = server.events("upgrade");
    if (upgrades.empty()) return {};
    std::vector<Json> out;
    for (auto& e : server.connection(upgrades.back()["conn"].get<int>()))
        if (name.empty() || e["event"] == name) out.push_back(e);
    return out;
}

// Frames the stand-in received, as "binary 3840" or "text 0".
std::vector<std::string> frames_received(const SonioxStandIn& server) {
    std::vector<std::string> out;
    for (auto& frame : last_connection(server, "frame"))
        out.push_back(frame["type"].get<std::string>() + " " + std::to_string(frame["size"].get<int>()));
    return out;
}

Json token(std::string text, bool final) { return Json{{"text", std::move(text)}, {"is_final", final}}; }

TEST(SonioxClient, ConfigurationHeaderAndMetadata) {
    test::TempHome home;
    SonioxStandIn server;
    rt::Runtime runtime(2);

    auto out = stream(runtime, {.url = server.url(), .key = "k-123", .hints = " en, ,de", .terms = {"Hyprland"}});
    ASSERT_TRUE(out.result) << out.error;
    ASSERT_TRUE(server.wait_for_event("closed"));
    EXPECT_EQ(
        server.events("configuration").at(0)["text"],
        R"({"audio_format":"pcm_s16le","context":{"terms":["Hyprland"]},"enable_endpoint_detection":true,"language_hints":["en","de"],"model":"stt-rt-v5","num_channels":1,"sample_rate":16000})");
    auto headers = server.events("upgrade").at(0)["headers"];
    EXPECT_EQ(std::count(headers.begin(), headers.end(), Json::array({"Authorization", "Bearer k-123"})), 1);
    const auto& metadata = out.result->metadata;
    EXPECT_EQ(metadata["endpoint"], server.url());
    EXPECT_EQ(metadata["provider"], "soniox");
    EXPECT_EQ(metadata["model"], "stt-rt-v5");
    EXPECT_EQ(metadata["request_configuration"]["language_hints"], Json::array({"en", "de"}));
    EXPECT_EQ(metadata["timing"], out.result->timing.to_json());
    // Dropped without a close handshake.
    EXPECT_EQ(server.events("closed").at(0)["close_frame_received"], false);

    out = stream(runtime, {.url = server.url(), .context = "  "});
    ASSERT_TRUE(out.result) << out.error;
    EXPECT_EQ(
        server.events("configuration").at(1)["text"],
        R"({"audio_format":"pcm_s16le","enable_endpoint_detection":true,"model":"stt-rt-v5","num_channels":1,"sample_rate":16000})");
    EXPECT_EQ(out.result->metadata["request_configuration"]["context"], nullptr);
    EXPECT_EQ(out.result->metadata["request_configuration"]["language_hints"], nullptr);
    ASSERT_TRUE(server.wait_for_event("closed", 2));
    EXPECT_EQ(server.violations(), std::vector<std::string>{});
}

TEST(SonioxClient, AudioFramedThenEndMarkAndHalfASampleSendsNoEnd) {
    test::TempHome home;
    SonioxStandIn server;
    rt::Runtime runtime(2);

    // One second in capture chunks.
    auto out = stream(runtime, {.url = server.url(), .audio = std::vector<stt::AudioChunk>(10, stt::AudioChunk(3200))});
    ASSERT_TRUE(out.result) << out.error;
    ASSERT_TRUE(server.wait_for_event("closed"));
    std::vector<std::string> expected{"text 118"};  // the configuration
    expected.insert(expected.end(), 8, "binary 3840");
    expected.push_back("binary 1280");
    expected.push_back("text 0");
    EXPECT_EQ(frames_received(server), expected);
    EXPECT_EQ(out.result->metadata["responses"].back()["total_audio_proc_ms"], 1000);

    out = stream(runtime, {.url = server.url(), .audio = {stt::AudioChunk(3201)}});
    EXPECT_EQ(out.error, "Soniox received an incomplete PCM sample");
    ASSERT_TRUE(server.wait_for_event("closed", 2));
    EXPECT_EQ(frames_received(server), std::vector<std::string>{"text 118"});
    EXPECT_TRUE(last_connection(server, "end_of_audio").empty());
    EXPECT_EQ(server.violations(), std::vector<std::string>{});
}

TEST(SonioxClient, ResponsesBecomeUpdatesAndTheResult) {
    test::TempHome home;
    SonioxStandIn server;
    rt::Runtime runtime(2);

    server.script({{"events",
                    {{{"send", {{"tokens", {token("Hel", true), token("lo", false)}}}}},
                     {{"send", {{"tokens", Json::array()}}}},
                     {{"send", {{"tokens", {token("<end>", true)}}}}}}}});
    auto out = stream(runtime, {.url = server.url()});
    ASSERT_TRUE(out.result) << out.error;
    EXPECT_EQ(out.result->text, "Hel");
    EXPECT_EQ(describe(out.updates), (std::vector<std::string>{"connected []", "first_partial [Hello]", "text [Hello]",
                                                               "progress 100/100 [Hel]", "text [Hel] settled"}));
    ASSERT_TRUE(out.result->timing.first_partial_ms);
    EXPECT_EQ(std::get<stt::FirstPartial>(*out.updates[1].event).first_partial_ms, *out.result->timing.first_partial_ms);
    EXPECT_EQ(std::get<stt::Connected>(*out.updates[0].event).connect_ms, out.result->timing.connect_ms);
    EXPECT_EQ(out.result->metadata["responses"].size(), 4u);

    // Only final text: no first partial.
    server.script({{"events", {{{"send", {{"tokens", {token("Hi", true)}}}}}}}});
    out = stream(runtime, {.url = server.url()});
    ASSERT_TRUE(out.result) << out.error;
    EXPECT_EQ(describe(out.updates),
              (std::vector<std::string>{"connected []", "text [Hi] settled", "progress 100/100 [Hi]", "text [Hi] settled"}));
    EXPECT_EQ(dump_compact(out.result->metadata["timing"]).find(R"("first_partial_ms":null)") != std::string::npos, true);
    EXPECT_FALSE(out.result->timing.first_partial_ms);
    EXPECT_EQ(server.violations(), std::vector<std::string>{});
}

TEST(SonioxClient, FailureTable) {
    test::TempHome home;
    SonioxStandIn server;
    rt::Runtime runtime(2);
    struct Case {
        std::string script;
        std::string error;
        bool hold_audio = true;
    };
    const Case cases[] = {
        {R"({"upgrade":{"status":401}})", "Soniox authentication failed; check your API key"},
        {R"({"upgrade":{"status":403}})", "Soniox authentication failed; check your API key"},
        {R"({"upgrade":{"status":429}})", "Soniox rate limit reached; wait before starting another stream"},
        {R"({"upgrade":{"status":500}})", "Soniox stream request rejected (HTTP 500)"},
        {R"({"events":[{"send":{"error_code":401,"error_message":"bad key"}}]})", "Soniox error 401: bad key"},
        {R"({"events":[{"send":{"error_code":"x"}}]})", R"(Soniox error "x": provider returned an error)"},
        {R"({"events":[{"send_raw":"not json"}]})", "Soniox response was invalid"},
        {R"({"events":[{"send_size":1048577}]})", "Soniox stream failed"},
        {R"({"events":[{"close":1000}]})", "Soniox stream request rejected (HTTP 1000)"},
        {R"({"events":[{"close":4003}]})", "Soniox stream request rejected (HTTP 4003)"},
        {R"({"events":[{"close":null}]})", "Soniox stream closed unexpectedly"},
        {R"({"after_end":[{"close":1000}]})", "Soniox stream closed before a finished response", false},
        {R"({"events":[{"drop":true}]})", "Soniox stream closed before completion"},
        {R"({"after_end":[{"drop":true}]})", "Soniox stream closed before completion", false},
    };
    for (const auto& c : cases) {
        server.script_text(c.script);
        auto out = stream(runtime, {.url = server.url(), .hold_audio = c.hold_audio});
        EXPECT_EQ(out.error, c.error) << c.script;
        EXPECT_FALSE(out.incomplete) << c.script;
    }
    EXPECT_EQ(stream(runtime, {.url = "ws://127.0.0.1:" + std::to_string(test::closed_loopback_port()) +
                                      "/transcribe-websocket"})
                  .error,
              "Soniox connection failed; check your network and try again");
    EXPECT_EQ(stream(runtime, {.url = "https://example.org/x"}).error, "Soniox connection setup failed");
    EXPECT_EQ(server.violations(), std::vector<std::string>{});
}

TEST(SonioxClient, ResponseCountCapAndPings) {
    test::TempHome home;
    SonioxStandIn server;
    rt::Runtime runtime(2);

    // 8,191 replies and the finished one: exactly the cap.
    server.script_text(R"({"events":[{"ping":"p-7"},{"send":{"tokens":[]},"repeat":8191}]})");
    auto out = stream(runtime, {.url = server.url()});
    ASSERT_TRUE(out.result) << out.error;
    EXPECT_EQ(out.result->metadata["responses"].size(), 8192u);
    ASSERT_TRUE(server.wait_for_event("closed"));
    bool ponged = false;
    for (auto& frame : server.events("frame")) ponged = ponged || (frame["type"] == "pong" && frame["payload"] == "p-7");
    EXPECT_TRUE(ponged);

    server.script_text(R"({"events":[{"send":{"tokens":[]},"repeat":8193}]})");
    out = stream(runtime, {.url = server.url(), .hold_audio = true});
    EXPECT_EQ(out.error, "Soniox response history exceeded the session size limit");
    EXPECT_EQ(server.violations(), std::vector<std::string>{});
}

TEST(SonioxClient, BoundsFromTheRequestTimeout) {
    test::TempHome home;
    SonioxStandIn server;
    rt::Runtime runtime(2);

    server.script_text(R"({"upgrade":"hang"})");
    auto out = stream(runtime, {.url = server.url(), .timeout_secs = 2});
    EXPECT_EQ(out.error, "Soniox connection timed out");
    EXPECT_GE(out.elapsed, 2s);
    EXPECT_LT(out.elapsed, 8s);

    // Final text survives the finalisation time-out, blanks and all.
    server.script({{"events", {{{"send", {{"tokens", {token("hello ", true)}}}}}}}, {"finish", false}});
    out = stream(runtime, {.url = server.url(), .timeout_secs = 2});
    ASSERT_TRUE(out.incomplete) << out.error;
    EXPECT_EQ(out.incomplete->text(), "hello ");
    EXPECT_EQ(out.error, "Soniox finalization timed out");
    EXPECT_GE(out.elapsed, 2s);
    EXPECT_LT(out.elapsed, 8s);

    // Only blanks final: the plain failure.
    server.script({{"events", {{{"send", {{"tokens", {token("  ", true)}}}}}}}, {"finish", false}});
    out = stream(runtime, {.url = server.url(), .timeout_secs = 1});
    EXPECT_FALSE(out.incomplete);
    EXPECT_EQ(out.error, "Soniox finalization timed out");

    // A drop after final text reads the same way.
    // (A moment later: a drop discards what the stand-in has not sent yet.)
    server.script_text(
        R"({"events":[{"send":{"tokens":[{"text":"hello ","is_final":true}]}},{"drop":true,"delay_ms":300}]})");
    out = stream(runtime, {.url = server.url(), .hold_audio = true});
    ASSERT_TRUE(out.incomplete) << out.error;
    EXPECT_EQ(out.incomplete->text(), "hello ");
    EXPECT_EQ(out.incomplete->reason(), "Soniox stream closed before completion");
    EXPECT_EQ(server.violations(), std::vector<std::string>{});
}

TEST(SonioxClient, AWriteThatCannotCompleteWithinTheTimeoutEndsTheRun) {
    test::TempHome home;
    SonioxStandIn server;
    rt::Runtime runtime(2);
    server.script_text(R"({"events":[{"pause_reading":true}]})");
    // Audio keeps coming, as from a microphone, until the run has ended and
    // dropped its receiver.
    auto body = [&]() -> rt::Awaitable<std::string> {
        rt::TaskScope scope(co_await rt::asio::this_coro::executor);
        auto audio = rt::channel<stt::AudioChunk>(stt::kAudioChannelCapacity);
        auto updates = rt::channel<stt::StreamUpdate>(stt::kUpdateChannelCapacity);
        auto run = scope.spawn(transcribe_stream_with_terms_at(server.url(), "test-key", "", "", {}, 1,
                                                               std::move(audio.second), std::move(updates.first)));
        for (;;) {
            auto send = audio.first.send(stt::AudioChunk(32000));
            if (!co_await std::move(send)) break;
        }
        std::string error;
        try {
            auto joining = run.join();
            co_await std::move(joining);
        } catch (const Error& e) {
            error = e.what();
        }
        co_await scope.close(5s);
        co_return error;
    };
    EXPECT_EQ(runtime.block_on(body()), "Soniox stream write timed out");
}

// A run fed as a microphone feeds it: a 100 ms chunk every 100 ms until the
// run has ended.
Outcome stream_live(rt::Runtime& runtime, const std::string& url, std::uint64_t timeout_secs = 10) {
    auto body = [&]() -> rt::Awaitable<Outcome> {
        rt::TaskScope scope(co_await rt::asio::this_coro::executor);
        auto audio = rt::channel<stt::AudioChunk>(stt::kAudioChannelCapacity);
        auto updates = rt::channel<stt::StreamUpdate>(kManyUpdates);
        auto started = rt::Clock::now();
        auto run = scope.spawn(transcribe_stream_with_terms_at(url, "test-key", "", "", {}, timeout_secs,
                                                               std::move(audio.second), std::move(updates.first)));
        auto feed = [](rt::Sender<stt::AudioChunk> tx) -> rt::Awaitable<void> {
            for (;;) {
                if (tx.send_or_refusal(stt::AudioChunk(3200))) co_return;  // closed (or full: the run is stuck)
                co_await rt::sleep_for(100ms);
            }
        };
        auto feeder = scope.spawn(feed(std::move(audio.first)));
        Outcome out;
        auto joining = settle(out, run.join());
        co_await std::move(joining);
        out.elapsed = rt::Clock::now() - started;
        co_await scope.close(5s);
        co_return out;
    };
    return runtime.block_on(body());
}

// A close frame (1011: the service failed) or a frame the protocol does not
// define, in the middle of the audio: the run ends at once with the stream's
// own sentence, also when the server has stopped reading (the client's
// writes would otherwise wait for their deadline).
TEST(SonioxClient, ACloseFrameOrAReservedOpcodeMidStreamEndsTheRunAtOnce) {
    test::TempHome home;
    SonioxStandIn server;
    rt::Runtime runtime(2);
    struct Case {
        std::string script;
        std::string error;
    };
    const Case cases[] = {
        {R"({"events":[{"at_audio_ms":300,"close":1011,"reason":"internal"}]})",
         "Soniox stream request rejected (HTTP 1011)"},
        {R"({"events":[{"at_audio_ms":300,"pause_reading":true},{"at_audio_ms":300,"close":1011}]})",
         "Soniox stream request rejected (HTTP 1011)"},
        {R"({"events":[{"at_audio_ms":300,"send_opcode":3}]})", "Soniox stream failed"},
        {R"({"events":[{"at_audio_ms":300,"pause_reading":true},{"at_audio_ms":300,"send_opcode":11}]})",
         "Soniox stream failed"},
    };
    for (const auto& c : cases) {
        server.script_text(c.script);
        auto out = stream_live(runtime, server.url());
        EXPECT_EQ(out.error, c.error) << c.script;
        EXPECT_LT(out.elapsed, 4s) << c.script;  // the write deadline is 10 s
    }
    // The server's close was never answered: the client dropped the connection.
    for (auto& frame : server.events("frame"))
        if (frame["type"] == "close") {
            EXPECT_EQ(frame["code"], 1002) << frame;
        }
    EXPECT_EQ(server.violations(), std::vector<std::string>{});
}

TEST(SonioxClient, OverTlsWithTheHostNameChecked) {
    test::TempHome home;
    rt::Runtime runtime(2);
    {
        SonioxStandIn server({.tls_host = "localhost"});
        server.script_text(R"({"connections":[{"events":[{"send":{"tokens":[{"text":"ok","is_final":true}]}}]},
                                              {"events":[{"drop":true}]}]})");
        auto out = stream(runtime, {.url = server.url()});
        ASSERT_TRUE(out.result) << out.error;
        EXPECT_EQ(out.result->text, "ok");
        // TCP closed without close_notify: a truncated stream.
        EXPECT_EQ(stream(runtime, {.url = server.url(), .hold_audio = true}).error,
                  "Soniox stream closed before completion");
        EXPECT_EQ(server.violations(), std::vector<std::string>{});
    }
    SonioxStandIn other({.tls_host = "kivo.invalid", .base_host = "localhost"});
    EXPECT_EQ(stream(runtime, {.url = other.url()}).error, "Soniox connection failed; check your network and try again");
    EXPECT_TRUE(other.events("upgrade").empty());
}

TEST(SonioxTranscribe, KeysChecksAndSecretsLeftOut) {
    test::TempHome home;
    SonioxStandIn server;
    rt::Runtime runtime(2);
    config::Settings settings;
    settings.request_timeout_secs = 5;

    struct Case {
        std::optional<std::string> key;
        std::string error;
    };
    const Case cases[] = {
        {std::nullopt, "Soniox key is not configured"},
        {"   ", "Soniox API key is not configured"},
        {"abc\ndef", "Invalid Soniox credential"},
        {"abc\x7f", "Invalid Soniox credential"},
    };
    for (const auto& c : cases) {
        credentials::Keys keys;
        keys.soniox = c.key;
        EXPECT_EQ(transcribe(runtime, settings, keys, {}).error, c.error);
    }
    EXPECT_TRUE(server.events("upgrade").empty());

    settings.soniox_context_text = "my token is ghp_abcdefghijklmnopqrstuvwxyz0123456789 ok";
    credentials::Keys keys;
    keys.soniox = "\tkey-with-a-tab";
    auto out = transcribe(runtime, settings, keys, {"Kivo", "AKIAIOSFODNN7EXAMPLE", "Hyprland"});
    ASSERT_TRUE(out.result) << out.error;
    ASSERT_TRUE(server.wait_for_event("configuration"));
    auto sent = parse_json(server.events("configuration").at(0)["text"].get<std::string>(), DuplicateKeys::Refuse);
    EXPECT_EQ(sent["context"]["text"], "my token is [redacted] ok");
    EXPECT_EQ(sent["context"]["terms"], Json::array({"Kivo", "Hyprland"}));
    auto headers = server.events("upgrade").at(0)["headers"];
    EXPECT_EQ(std::count(headers.begin(), headers.end(), Json::array({"Authorization", "Bearer \tkey-with-a-tab"})), 1);
    ASSERT_TRUE(server.wait_for_event("closed"));
    EXPECT_EQ(server.violations(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kivo::soniox
