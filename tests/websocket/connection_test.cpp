// The WebSocket connection against the Soniox stand-in (a strict WebSocket
// server): what goes over the wire, how each ending of the server reads, the
// message limit, time-outs and TLS.

#include <gtest/gtest.h>

#include <algorithm>

#include "runtime/runtime.hpp"
#include "support/stand_in_servers.hpp"
#include "support/support.hpp"
#include "websocket/connection.hpp"

namespace kivo::websocket {
namespace {

namespace rt = kivo::runtime;
using namespace std::chrono_literals;
using test::SonioxStandIn;

// Sent as the first text message. At 16000 mono samples of two bytes each per second, the
// 3840-byte frame that converse sends holds 1920 samples, or 120 ms of audio.
const std::string kConfig =
    R"({"audio_format":"pcm_s16le","enable_endpoint_detection":true,"model":"stt-rt-v5","num_channels":1,"sample_rate":16000})";

Options with_key() {
    Options options;
    options.headers = {{"Authorization", "Bearer test-key"}};
    return options;
}

// The URL and options are taken by value because a coroutine may resume after the caller's
// arguments are gone. The bound is a duration and becomes a fixed deadline once the URL has
// parsed; a URL that does not parse throws before any connection is tried.
rt::Awaitable<Connection> open(std::string url, Options options = with_key(), rt::Duration bound = 10s) {
    auto target = parse_target(url);
    if (!target) throw Error("bad URL " + url);
    co_return co_await Connection::connect(std::move(*target), std::move(options), rt::Clock::now() + bound);
}

// How each incoming message reads: "text <data>", "binary <size>", "close
// <code|none>", "ended", "failed".
std::string describe(const Incoming& in) {
    // Failed leaves the switch for the final return, so a kind without a case of its own would
    // read as "failed" too.
    switch (in.kind) {
        case Incoming::Kind::Text:
            return "text " + in.data;
        case Incoming::Kind::Binary:
            return "binary " + std::to_string(in.data.size());
        case Incoming::Kind::Close:
            return "close " + (in.close_code ? std::to_string(*in.close_code) : std::string("none"));
        case Incoming::Kind::Ended:
            return "ended";
        case Incoming::Kind::Failed:
            break;
    }
    return "failed";
}

// Configuration, one frame, the end mark; then every message until the
// finished one or the end of the connection. Long texts are shown by size.
rt::Awaitable<std::vector<std::string>> converse(std::string url) {
    auto connection = co_await open(url);
    std::vector<std::string> seen;
    // A send that does not finish adds a line instead of ending the talk, so it shows up in the
    // compared list, in its place, along with whatever the server still answers.
    if (co_await connection.send_text(kConfig, std::nullopt) != Sent::Done) seen.push_back("config not sent");
    if (co_await connection.send_binary(std::vector<std::uint8_t>(3840), rt::Clock::now() + 10s) != Sent::Done)
        seen.push_back("frame not sent");
    // The empty text message is the end mark; the "after_end" steps of a script wait for it.
    if (co_await connection.send_text("", std::nullopt) != Sent::Done) seen.push_back("end not sent");
    for (;;) {
        auto reading = connection.receive();
        auto in = co_await reading.recv();
        if (!in) {
            seen.push_back("no answer");
            break;
        }
        auto line = describe(*in);
        // Keeps a message of a megabyte out of the failure output. The size given is that of the
        // data, without the "text " that describe puts in front.
        if (line.size() > 200) line = "text of " + std::to_string(in->data.size()) + " bytes";
        seen.push_back(line);
        // The ending is recorded before the loop stops, so it is the last entry of the list.
        if (in->kind != Incoming::Kind::Text && in->kind != Incoming::Kind::Binary) break;
        // Reading stops at the finished message, so whatever the server does afterwards is not in
        // the list. Returning then destroys the connection.
        if (in->data.find(R"("finished":true)") != std::string::npos) break;
    }
    co_return seen;
}

// Turns the outcome of connecting into a word that a test can compare. Only ConnectError is
// translated; another exception goes on to the caller of block_on.
rt::Awaitable<std::string> try_connect(std::string url, rt::Duration bound) {
    try {
        // The connection lives only inside the try block, so it is already gone when "open" is
        // returned.
        auto connection = co_await open(url, with_key(), bound);
    } catch (const ConnectError& e) {
        switch (e.kind()) {
            case ConnectError::Kind::TimedOut:
                co_return "timed out";
            case ConnectError::Kind::Refused:
                co_return "refused " + std::to_string(e.status());
            case ConnectError::Kind::Failed:
                co_return "failed";
        }
    }
    co_return "open";
}

std::string connect_outcome(rt::Runtime& runtime, const std::string& url, rt::Duration bound = 10s) {
    return runtime.block_on(try_connect(url, bound));
}

// The last line converse records when the script does not change the ending, with the "text " from
// describe included. The 120 ms match the single frame sent.
const std::string kFinished = R"(text {"tokens":[],"final_audio_proc_ms":120,"total_audio_proc_ms":120,"finished":true})";

// The host loses the brackets of an IPv6 address, while the Host header keeps them. The header
// names the port only when it is not the scheme's default, and a missing path becomes "/".
TEST(WebSocketTarget, ParsesWsAndWssOnly) {
    auto t = parse_target("wss://stt-rt.soniox.com/transcribe-websocket");
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->tls);
    EXPECT_EQ(t->host, "stt-rt.soniox.com");
    EXPECT_EQ(t->port, "443");
    EXPECT_EQ(t->host_header, "stt-rt.soniox.com");
    EXPECT_EQ(t->path, "/transcribe-websocket");
    t = parse_target("ws://[::1]:8080");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->host, "::1");
    EXPECT_TRUE(t->host_is_ip);
    EXPECT_EQ(t->host_header, "[::1]:8080");
    EXPECT_EQ(t->path, "/");
    // Besides a wrong scheme, an empty host, user info, port 0 and a fragment, this turns down a
    // name that merely begins like the loopback address.
    for (const char* bad : {"https://host/x", "wss:///x", "wss://user@host/x", "not a url", "wss://host:0/",
                            "ws://127.0.0.1.example.org/x", "wss://host/x#frag"})
        EXPECT_FALSE(parse_target(bad)) << bad;
}

TEST(WebSocketConnection, ExchangesMessagesAnswersPingsAndSendsNoUserAgent) {
    test::TempHome home;
    SonioxStandIn server;
    rt::Runtime runtime(2);
    // A message of exactly the limit passes.
    server.script_text(R"({"events":[{"send":{"a":1}},{"ping":"p-1"},{"send_binary":5},{"send_size":1048576}]})");
    auto seen = runtime.block_on(converse(server.url()));
    // The ping does not appear here: the connection answers it by itself and hands only the other
    // messages to the reader.
    EXPECT_EQ(seen, (std::vector<std::string>{R"(text {"a":1})", "binary 5", "text of 1048576 bytes", kFinished}));

    // The server records its events while the client runs on, so the "closed" event must be in
    // before the lists below are read.
    ASSERT_TRUE(server.wait_for_event("closed"));
    EXPECT_EQ(server.violations(), std::vector<std::string>{});
    auto upgrade = server.events("upgrade").at(0);
    std::vector<std::string> names;
    for (const auto& header : upgrade["headers"]) names.push_back(header[0]);
    EXPECT_EQ(std::count(names.begin(), names.end(), "User-Agent"), 0);
    // Compares the whole name and value pair. The port belongs in the value because the server
    // does not listen on the default one.
    EXPECT_TRUE(std::count(upgrade["headers"].begin(), upgrade["headers"].end(),
                           Json::array({"Host", "127.0.0.1:" + std::to_string(server.port())})));
    bool ponged = false;
    // A pong must carry the payload of the ping it answers, so its type alone would not be enough.
    for (const auto& frame : server.events("frame"))
        ponged = ponged || (frame["type"] == "pong" && frame["payload"] == "p-1");
    EXPECT_TRUE(ponged);
    // Dropped without a close handshake.
    EXPECT_EQ(server.events("closed").at(0)["close_frame_received"], false);
}

TEST(WebSocketConnection, HowTheServerEndsReads) {
    test::TempHome home;
    SonioxStandIn server;
    rt::Runtime runtime(2);
    struct Case {
        const char* script;
        // Holds the ending alone, so a failed send, which adds a line of its own, fails the case
        // as well.
        std::vector<std::string> seen;
    };
    const Case cases[] = {
        // After the end mark, so that no write of the client races them.
        {R"({"after_end":[{"close":1000}]})", {"close 1000"}},
        {R"({"after_end":[{"close":4001}]})", {"close 4001"}},
        {R"({"after_end":[{"close":null}]})", {"close none"}},
        {R"({"after_end":[{"drop":true}]})", {"ended"}},
        // One byte over the limit: the read fails and the client sends no
        // close frame of its own (the stand-in would call it a violation).
        {R"({"after_end":[{"send_size":1048577}]})", {"failed"}},
    };
    int connections = 0;
    for (const auto& c : cases) {
        server.script_text(c.script);
        EXPECT_EQ(runtime.block_on(converse(server.url())), c.seen) << c.script;
        // The server keeps its events across cases, so the wait is for the first, second and so on
        // "closed" event. Waiting for just one would return at once from the second case on, and
        // the next script could be set while the old connection was still open.
        ASSERT_TRUE(server.wait_for_event("closed", ++connections));
    }
    EXPECT_EQ(server.violations(), std::vector<std::string>{});
}

// An HTTP answer other than the upgrade reads as refused with its status, silence as timed out,
// and a port where nobody listens as failed.
TEST(WebSocketConnection, RefusedUpgradesTimeOutsAndUnreachableServers) {
    test::TempHome home;
    SonioxStandIn server;
    rt::Runtime runtime(2);
    for (int status : {401, 403, 429, 500}) {
        server.script({{"upgrade", {{"status", status}}}});
        EXPECT_EQ(connect_outcome(runtime, server.url()), "refused " + std::to_string(status));
    }
    server.script_text(R"({"upgrade":"hang"})");
    // Taken before open works out its deadline, so a time-out that keeps to the bound cannot come
    // less than 1s after it.
    auto started = rt::Clock::now();
    EXPECT_EQ(connect_outcome(runtime, server.url(), 1s), "timed out");
    EXPECT_GE(rt::Clock::now() - started, 1s);
    // Stays below the default bound of 10s, so the check also shows that the 1s passed in is the
    // one used.
    EXPECT_LT(rt::Clock::now() - started, 8s);
    EXPECT_EQ(connect_outcome(runtime, "ws://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/x"), "failed");
}

TEST(WebSocketConnection, WriteToAServerThatStopsReadingTimesOut) {
    test::TempHome home;
    SonioxStandIn server;
    rt::Runtime runtime(2);
    server.script_text(R"({"events":[{"pause_reading":true}]})");
    // The coroutine reaches the server through the lambda's capture, which lives in the lambda
    // object. Keeping that in a named local makes it outlast the block_on call.
    auto body = [&]() -> rt::Awaitable<Sent> {
        auto connection = co_await open(server.url());
        co_await connection.send_text(kConfig, std::nullopt);
        // Socket buffers take a few megabytes before a write blocks.
        for (int i = 0; i < 100000; ++i) {
            // Each write gets a fresh deadline, so the limit is on one blocked write and not on
            // the loop, which could send up to 384 MB.
            auto sent = co_await connection.send_binary(std::vector<std::uint8_t>(3840), rt::Clock::now() + 1s);
            if (sent != Sent::Done) co_return sent;
        }
        // Reached only if no write ever blocked for long enough, and then the expectation below
        // fails.
        co_return Sent::Done;
    };
    EXPECT_EQ(runtime.block_on(body()), Sent::TimedOut);
}

TEST(WebSocketConnection, TlsWithSniAndHostNameCheck) {
    test::TempHome home;
    rt::Runtime runtime(2);
    {
        SonioxStandIn server({.tls_host = "localhost"});
        // The entries apply to the connections in order: the first ends normally, the second is
        // dropped after the end mark.
        server.script_text(R"({"connections":[{},{"after_end":[{"drop":true}]}]})");
        EXPECT_EQ(runtime.block_on(converse(server.url())), std::vector<std::string>{kFinished});
        EXPECT_EQ(server.events("upgrade").at(0)["sni"], "localhost");
        // TCP closed without close_notify reads as the end of the connection.
        EXPECT_EQ(runtime.block_on(converse(server.url())), std::vector<std::string>{"ended"});
    }
    // Trusted, but made out for another name.
    SonioxStandIn other({.tls_host = "kivo.invalid", .base_host = "localhost"});
    EXPECT_EQ(connect_outcome(runtime, other.url()), "failed");
    // The name check fails during the TLS handshake, before the upgrade request, so the
    // Authorization header is never sent to that server.
    EXPECT_TRUE(other.events("upgrade").empty());
}

}  // namespace
}  // namespace kivo::websocket
