// The Soniox stand-in checked with a bare client (soniox_client.py): what it
// replies, what it logs and what it calls a violation.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "support/stand_in_servers.hpp"

namespace kivo::test {
namespace {

const std::string kConfig =
    R"({"audio_format":"pcm_s16le","context":{"terms":["Hyprland"]},"enable_endpoint_detection":true,)"
    R"("language_hints":["en","de"],"model":"stt-rt-v5","num_channels":1,"sample_rate":16000})";

// The client's output lines, parsed.
std::vector<Json> client(const SonioxStandIn& server, const std::string& frames, std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments{"--config", kConfig, "--frames", frames, "--timeout", "10"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    auto result = run_soniox_client(server.url(), arguments);
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<Json> lines;
    std::size_t start = 0;
    while (start < result.out.size()) {
        auto end = result.out.find('\n', start);
        lines.push_back(Json::parse(result.out.substr(start, end - start)));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> texts(const std::vector<Json>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines)
        out.push_back(line["type"] == "text" ? line["text"].get<std::string>() : line.dump());
    return out;
}

TEST(SonioxStandIn, ScriptedRepliesByAudioTimeAndFinished) {
    TempHome home;
    SonioxStandIn server;
    // Token values exactly as written: a float with its trailing zero, a
    // string, an integer and a missing confidence.
    const std::string first =
        R"({"tokens":[{"text":"Hel","is_final":true,"confidence":0.90},{"text":"lo","is_final":false,"confidence":"0.5"}],)"
        R"("final_audio_proc_ms":100,"total_audio_proc_ms":120})";
    const std::string last = R"({"tokens":[{"text":"lo","is_final":true,"confidence":1},{"text":" there"}]})";
    server.script_text(R"({"events":[{"at_audio_ms":100,"send":)" + first + R"(}],"after_end":[{"send":)" + last +
                       R"(}],"finalise_delay_ms":50})");

    EXPECT_EQ(texts(client(server, "3840,3160")),
              (std::vector<std::string>{
                  first, last, R"({"tokens":[],"final_audio_proc_ms":218,"total_audio_proc_ms":218,"finished":true})"}));

    ASSERT_TRUE(server.wait_for_event("closed"));
    EXPECT_EQ(server.violations(), std::vector<std::string>{});
    std::vector<std::string> frames;
    for (const auto& frame : server.events("frame"))
        frames.push_back(frame["type"].get<std::string>() + " " + std::to_string(frame["size"].get<int>()));
    EXPECT_EQ(frames, (std::vector<std::string>{"text " + std::to_string(kConfig.size()), "binary 3840",
                                                "binary 3160", "text 0"}));
    EXPECT_EQ(server.events("configuration").at(0)["text"], kConfig);
    EXPECT_EQ(server.events("end_of_audio").at(0)["audio_bytes"], 7000);
    EXPECT_EQ(server.events("finished").size(), 1u);
    auto upgrade = server.events("upgrade").at(0);
    EXPECT_EQ(upgrade["path"], "/transcribe-websocket");
    EXPECT_TRUE(std::count(upgrade["headers"].begin(), upgrade["headers"].end(),
                           Json::array({"Authorization", "Bearer test-key"})));

    // Only the last frame may be short.
    client(server, "3200,3840");
    ASSERT_TRUE(server.wait_for_event("closed", 2));
    EXPECT_EQ(server.violations(), std::vector<std::string>{"audio after a frame shorter than 3840 bytes"});
}

TEST(SonioxStandIn, ConfigurationViolations) {
    TempHome home;
    SonioxStandIn server;
    const std::string fixed = R"("enable_endpoint_detection":true,"model":"stt-rt-v5","num_channels":1,"sample_rate":16000})";
    struct Case {
        std::string config;
        std::vector<std::string> violations;
    };
    const Case cases[] = {
        {R"({"audio_format":"pcm_s16le",)" + fixed, {}},
        {R"({"audio_format": "pcm_s16le",)" + fixed, {"configuration is not compact JSON"}},
        {R"({"enable_endpoint_detection":true,"audio_format":"pcm_s16le","model":"stt-rt-v5","num_channels":1,"sample_rate":16000})",
         {"configuration keys are not in ascending byte order: enable_endpoint_detection,audio_format,model,num_channels,sample_rate"}},
        {R"({"audio_format":"pcm_s16le","context":{},)" + fixed, {"configuration context is empty"}},
        {R"({"audio_format":"pcm_s16le","context":{"terms":[],"text":"  "},)" + fixed,
         {"configuration context terms are sent empty", "configuration context text is sent blank"}},
        {R"({"api_key":"test-key","audio_format":"pcm_s16le",)" + fixed,
         {"configuration has the unknown key api_key", "configuration carries the API key"}},
        {R"({"audio_format":"pcm_s16le","enable_endpoint_detection":true,"language_hints":[" en"],"model":"stt-rt-v5","num_channels":1.0,"sample_rate":16000})",
         {"configuration num_channels is 1.0, not 1", "configuration language hint \" en\" is not one trimmed code"}},
    };
    std::size_t closed = 0;
    for (const auto& c : cases) {
        auto before = server.violations().size();
        run_soniox_client(server.url(), {"--config", c.config, "--frames", "3840", "--timeout", "10"});
        ASSERT_TRUE(server.wait_for_event("closed", ++closed));
        auto all = server.violations();
        EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()), c.violations) << c.config;
    }
}

TEST(SonioxStandIn, Modes) {
    TempHome home;
    SonioxStandIn server;
    struct Case {
        const char* name;
        std::string script;
        std::vector<std::string> client;  // the client's lines, texts as sent
    };
    const std::string finished = R"({"tokens":[],"final_audio_proc_ms":120,"total_audio_proc_ms":120,"finished":true})";
    const Case cases[] = {
        {"refused 401", R"({"upgrade":{"status":401}})", {R"({"status":401,"type":"refused"})"}},
        {"refused 429", R"({"upgrade":{"status":429}})", {R"({"status":429,"type":"refused"})"}},
        {"refused 500", R"({"upgrade":{"status":500}})", {R"({"status":500,"type":"refused"})"}},
        {"no answer to the upgrade", R"({"upgrade":"hang"})", {R"({"during":"upgrade","type":"timeout"})"}},
        {"close 1000 before the end", R"({"events":[{"close":1000}]})", {R"({"code":1000,"type":"closed"})"}},
        {"close without a code after the end", R"({"after_end":[{"close":null}]})", {R"({"code":1005,"type":"closed"})"}},
        {"TCP drop", R"({"events":[{"drop":true}]})", {R"({"code":null,"type":"closed"})"}},
        {"error report", R"({"events":[{"send":{"error_code":401,"error_message":"bad key"}},{"close":1000}]})",
         {R"({"error_code":401,"error_message":"bad key"})", R"({"code":1000,"type":"closed"})"}},
        {"non-JSON", R"({"events":[{"send_raw":"not json"}]})", {"not json", finished}},
        {"never finishing", R"({"after_end":[{"send":{"tokens":[{"text":"hello ","is_final":true}]}}],"finish":false})",
         {R"({"tokens":[{"text":"hello ","is_final":true}]})", R"({"type":"timeout"})"}},
        {"binary from the server", R"({"events":[{"send_binary":5}]})", {R"({"size":5,"type":"binary"})", finished}},
    };
    for (const auto& c : cases) {
        server.script_text(c.script);
        std::vector<std::string> extra;
        if (std::string(c.name) == "no answer to the upgrade" || std::string(c.name) == "never finishing")
            extra = {"--timeout", "1"};
        EXPECT_EQ(texts(client(server, "3840", extra)), c.client) << c.name;
    }
    EXPECT_EQ(server.events("upgrade_held").size(), 1u);
    EXPECT_EQ(server.events("never_finishing").size(), 1u);
    EXPECT_EQ(server.violations(), std::vector<std::string>{});
}

TEST(SonioxStandIn, LargeAndManyRepliesAndPing) {
    TempHome home;
    SonioxStandIn server;
    server.script_text(
        R"({"events":[{"send_size":1048577},{"repeat":8193,"send":{"tokens":[]}},{"ping":"p-1"}]})");
    auto lines = client(server, "3840");
    ASSERT_EQ(lines.size(), 1u + 8193u + 1u);
    EXPECT_EQ(lines[0]["text"].get<std::string>().size(), 1048577u);
    EXPECT_TRUE(Json::accept(lines[0]["text"].get<std::string>()));
    // The bare client answers the ping itself; the stand-in logs the pong.
    ASSERT_TRUE(server.wait_for([](const std::vector<Json>& log) {
        return std::any_of(log.begin(), log.end(), [](const Json& e) { return e["event"] == "frame" && e["type"] == "pong"; });
    }));
    EXPECT_EQ(server.violations(), std::vector<std::string>{});
}

TEST(SonioxStandIn, ConnectionsAtOnceEachWithItsScript) {
    TempHome home;
    SonioxStandIn server;
    // The first connection finalises slowly; the second, opened meanwhile,
    // finishes first. The delay leaves room for a slow process start on a
    // loaded machine.
    server.script_text(R"({"connections":[{"finalise_delay_ms":15000,"after_end":[{"send":{"n":1}}]},)"
                       R"({"after_end":[{"send":{"n":2}}]}]})");
    std::vector<Json> first, second;
    std::thread a([&] { first = client(server, "3840", {"--timeout", "60"}); });
    ASSERT_TRUE(server.wait_for_event("end_of_audio", 1));
    std::thread b([&] { second = client(server, "3840"); });
    a.join();
    b.join();
    EXPECT_EQ(first.at(0)["text"], R"({"n":1})");
    EXPECT_EQ(second.at(0)["text"], R"({"n":2})");
    auto finished = server.events("finished");
    ASSERT_EQ(finished.size(), 2u);
    EXPECT_EQ(finished[0]["conn"], 2);
    EXPECT_EQ(finished[1]["conn"], 1);
}

TEST(SonioxStandIn, TlsWithItsOwnAuthority) {
    TempHome home;
    SonioxStandIn server({.tls_host = "localhost"});
    EXPECT_EQ(server.url().substr(0, 16), "wss://localhost:");
    // SSL_CERT_FILE names the stand-in's authority while it runs.
    const char* trusted = std::getenv("SSL_CERT_FILE");
    EXPECT_EQ(std::string(trusted ? trusted : ""), server.ca_file().string());
    auto lines = client(server, "3840");
    EXPECT_EQ(lines.back()["text"], R"({"tokens":[],"final_audio_proc_ms":120,"total_audio_proc_ms":120,"finished":true})");
    EXPECT_EQ(server.events("upgrade").at(0)["sni"], "localhost");
}

}  // namespace
}  // namespace kivo::test
