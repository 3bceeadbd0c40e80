// The chat-completions stand-in checked with raw HTTP: what it calls a
// violation and what it logs when a client leaves early.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/stand_in_servers.hpp"

namespace kivo::test {
namespace {

// Connects to the stand-in; the descriptor is closed at destruction.
struct RawClient {
    // A connection per object. The socket is blocking, so connect returns only once the connection
    // stands or has failed, and a test can send right after construction.
    explicit RawClient(std::uint16_t port) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // EXPECT, not ASSERT: the fatal macros leave the function through a return statement that
        // a constructor may not contain. A failed connect is therefore recorded and the test runs
        // on, with later sends and reads failing in turn.
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~RawClient() { ::close(fd); }
    // One write must take the whole request; a short write counts as a failure and is not retried.
    // That suits the requests here, which are at most a few hundred bytes.
    void send(const std::string& bytes) const { EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    // Everything until the server closes, or 10 s.
    std::string read_all() const {
        std::string out;
        char buffer[4096];
        pollfd p{fd, POLLIN, 0};
        // The timeout limits each wait for more bytes and starts again after every chunk. When it
        // runs out, whatever has arrived is returned, possibly an empty string, and the caller's
        // check of the status line reports it.
        while (::poll(&p, 1, 10000) > 0) {
            auto n = ::read(fd, buffer, sizeof buffer);
            // Zero is the server closing its end, a negative result a read error; both end the
            // reply with the bytes gathered so far.
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    int fd;
};

// Builds a complete request. The extra headers are pasted in as they are, between Host and
// Content-Length, so each one must bring its own CRLF. Content-Length is counted from the body,
// and "Connection: close" asks the server to hang up after replying, which is what lets read_all
// finish before its timeout.
std::string post(std::uint16_t port, const std::string& headers, const std::string& body,
                 const std::string& version = "HTTP/1.1") {
    return "POST /v1/chat/completions " + version + "\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Shows that a violation on these routes is logged but does not by itself spoil the reply: a
// request with a missing key or the wrong content type still gets 200. Only the unknown endpoint
// changes the status, to 404.
TEST(ChatStandIn, RequestViolations) {
    // Declared before the server so that it is destroyed after it; the temporary home outlasts the
    // server that runs in it.
    TempHome home;
    ChatStandIn server;
    auto port = server.port();
    const std::string auth = "Authorization: Bearer k-1\r\n";
    const std::string json = "Content-Type: application/json\r\n";
    // Keys are in ascending byte order at both levels: content before role, and messages before
    // model before stream. Reordering them would add a violation to each row that uses this body.
    const std::string good = R"({"messages":[{"content":"s","role":"system"}],"model":"m","stream":false})";
    struct Case {
        const char* name;
        std::string request;
        std::vector<std::string> violations;
    };
    // A row breaks one rule and keeps the others, so its list names one violation. The exception
    // is "unsorted, streaming", which breaks three: model stands before messages, role before
    // content, and stream is true. Its strings must be in the order the server logs them.
    const Case cases[] = {
        {"good", post(port, auth + json, good), {}},
        {"unsorted, streaming",
         post(port, auth + json, R"({"model":"m","messages":[{"role":"user","content":"u"}],"stream":true})"),
         {"body keys are not in ascending byte order: model,messages,stream",
          "body.messages[0] keys are not in ascending byte order: role,content", "request body stream is not false"}},
        {"no key", post(port, json, good), {"request lacks an Authorization header of the form Bearer <key>"}},
        {"text body", post(port, auth + "Content-Type: text/plain\r\n", good),
         {"Content-Type is text/plain, not application/json"}},
        {"key in the body", post(port, auth + json, R"({"api_key":"k-1","messages":[],"model":"m","stream":false})"),
         {"request body carries the API key"}},
        {"HTTP/1.0", post(port, auth + json, good, "HTTP/1.0"), {"request version HTTP/1.0, not HTTP/1.1"}},
        {"Host without the port",
         "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "Connection: close\r\n\r\n",
         {"Host 127.0.0.1 does not name this server's port " + std::to_string(port)}},
        {"unknown endpoint", "GET /v1/other HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + auth +
                                 "Connection: close\r\n\r\n",
         {"no such endpoint: GET /v1/other"}},
    };
    for (const auto& c : cases) {
        // Violations pile up over the life of the server, which all rows share. The count taken
        // here marks where this row's own entries begin.
        auto before = server.violations().size();
        RawClient client(port);
        client.send(c.request);
        auto reply = client.read_all();
        // Twelve characters cover the version and status: 8 for "HTTP/1.1", a space and 3 digits.
        // An empty reply gives an empty string here, so it fails the comparison without throwing.
        EXPECT_EQ(reply.substr(0, 12), std::string(c.name) == "unknown endpoint" ? "HTTP/1.1 404" : "HTTP/1.1 200")
            << c.name;
        // Read after the reply has ended, and held in one vector so that both iterators below
        // belong to the same object.
        auto all = server.violations();
        EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()), c.violations) << c.name;
    }
}

// What a real service refuses outright, the stand-in refuses too: a body
// that is answered means the service would have taken it.
TEST(ChatStandIn, RefusesMalformedToolsAndMessages) {
    TempHome home;
    ChatStandIn server;
    const std::string headers = "Authorization: Bearer k-1\r\nContent-Type: application/json\r\n";
    // Joins raw JSON fragments, with no escaping. An empty tools string leaves the member out,
    // which is a different case from "[]", an empty list that is sent. As tools sorts after
    // stream, the keys stay in order either way.
    auto body = [](const std::string& messages, const std::string& tools) {
        return R"({"messages":)" + messages + R"(,"model":"m","stream":false)" +
               (tools.empty() ? "" : R"(,"tools":)" + tools) + "}";
    };
    const std::string message = R"([{"content":"s","role":"system"}])";
    // Wraps a function object in a list of one tool, so refusals name tools[0]. The type is raw
    // JSON too and must carry its own quotes, as in "code" below.
    auto tool = [](const std::string& function, const std::string& type = R"("function")") {
        return R"([{"function":)" + function + R"(,"type":)" + type + "}]";
    };
    // The name mixes letters, a hyphen, an underscore and a digit, so the "good" row proves that
    // these are accepted, in contrast to the space and the 65 characters refused further down.
    const std::string good_function = R"({"description":"d","name":"zent-ctl_2","parameters":{"type":"object"}})";
    struct Case {
        const char* name;
        std::string body;
        std::string refusal;  // empty: answered
    };
    // Each refused row departs from the good request in one place. Absent and empty tools are both
    // answered, while an object in place of the list is refused.
    const Case cases[] = {
        {"good", body(message, tool(good_function)), ""},
        {"no tools at all", body(message, ""), ""},
        {"empty tools", body(message, "[]"), ""},
        {"content null", body(R"([{"content":null,"role":"assistant"}])", ""),
         "messages[0] lacks a string role or content"},
        {"no role", body(R"([{"content":"s"}])", ""), "messages[0] lacks a string role or content"},
        {"message a string", body(R"(["hi"])", ""), "messages[0] lacks a string role or content"},
        {"tools an object", body(message, "{}"), "tools is not a list"},
        {"type other", body(message, tool(good_function, R"("code")")),
         "tools[0] is not a function tool with a description, name and parameters"},
        {"extra key", body(message, R"([{"function":)" + good_function + R"(,"strict":true,"type":"function"}])"),
         "tools[0] is not a function tool with a description, name and parameters"},
        {"no description", body(message, tool(R"({"name":"n","parameters":{}})")),
         "tools[0] is not a function tool with a description, name and parameters"},
        {"name with a space", body(message, tool(R"({"description":"d","name":"a b","parameters":{}})")),
         "tools[0] has an invalid function name"},
        {"name of 65", body(message, tool(R"({"description":"d","name":")" + std::string(65, 'n') +
                                          R"(","parameters":{}})")),
         "tools[0] has an invalid function name"},
        {"parameters a list", body(message, tool(R"({"description":"d","name":"n","parameters":[]})")),
         "tools[0] has a malformed description or parameters"},
    };
    for (const auto& c : cases) {
        auto before = server.violations().size();
        RawClient client(server.port());
        client.send(post(server.port(), headers, c.body));
        auto reply = client.read_all();
        auto all = server.violations();
        std::vector<std::string> added(all.begin() + before, all.end());
        if (c.refusal.empty()) {
            EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 200") << c.name;
            // The text after << is evaluated only when the expectation fails, so front() is not
            // called on an empty vector.
            EXPECT_TRUE(added.empty()) << c.name << ": " << added.front();
        } else {
            EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 400") << c.name;
            EXPECT_NE(reply.find(R"("type":"invalid_request_error")"), std::string::npos) << c.name;
            // Comparing the whole vector also proves that a refused request logs its refusal once
            // and nothing besides.
            EXPECT_EQ(added, std::vector<std::string>{c.refusal}) << c.name;
        }
    }
}

// The feedback service's routes: its key, its message and nothing else.
TEST(ChatStandIn, FeedbackServiceRefusals) {
    TempHome home;
    ChatStandIn server;
    const auto port = std::to_string(server.port());
    // 40 plus 24 characters make the 64 hexadecimal digits this service asks for, in both lower
    // and upper case.
    const std::string key = "Authorization: Bearer " + std::string(40, 'a') + std::string(24, 'F') + "\r\n";
    const std::string json = "Content-Type: application/json\r\n";
    // Content-Length is left out only for a GET without a body; a POST with an empty body would
    // still announce a length of 0.
    auto request = [&](const std::string& method, const std::string& target, const std::string& headers,
                       const std::string& body = "") {
        return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n" + headers +
               (body.empty() && method == "GET" ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
               "Connection: close\r\n\r\n" + body;
    };
    auto message = [&](const std::string& members) { return request("POST", "/kivo-feedback/api/messages", key + json, members); };
    // A bare member without braces, so that rows can place it between others and keep the key
    // order audio_base64, nonce, text, transcript.
    const std::string nonce = R"("nonce":"6f1c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f")";
    struct Case {
        const char* name;
        std::string request;
        int status;
        std::string violation;  // empty: none
    };
    // Unlike the chat route in the first test, these routes refuse what they log: 401 for a
    // missing or short key, 400 for a bad message or content type, 404 for an unknown path. The
    // two audio values differ only in padding: 8 characters with it, 6 without.
    const Case cases[] = {
        {"the conversation", request("GET", "/kivo-feedback/api/messages", key), 200, ""},
        {"audio", request("GET", "/kivo-feedback/api/audio/12", key), 200, ""},
        {"a message", message("{" + nonce + R"(,"text":"t"})"), 200, ""},
        {"every key", message(R"({"audio_base64":"UklGRg==",)" + nonce +
                              R"(,"text":"t","transcript":{"corrected_text":"c","raw_text":"r"}})"),
         200, ""},
        {"a braced nonce", message(R"({"nonce":"{6f1c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f}","text":"t"})"), 200, ""},
        {"no key", request("GET", "/kivo-feedback/api/messages", ""), 401,
         "request lacks an Authorization header of the form Bearer <64 hexadecimal digits>"},
        {"a short key", request("GET", "/kivo-feedback/api/messages", "Authorization: Bearer abc\r\n"), 401,
         "request lacks an Authorization header of the form Bearer <64 hexadecimal digits>"},
        {"a nonce that is no UUID", message(R"({"nonce":"x","text":"t"})"), 400, "message nonce is not a UUID"},
        {"an unknown key", message("{" + nonce + R"(,"text":"t","zone":1})"), 400,
         "message keys are not audio_base64?, nonce, text, transcript? in order: nonce,text,zone"},
        {"unpadded audio", message(R"({"audio_base64":"UklGRg",)" + nonce + R"(,"text":"t"})"), 400,
         "message audio_base64 is not padded standard Base64"},
        {"a transcript number", message("{" + nonce + R"(,"text":"t","transcript":{"corrected_text":"c","raw_text":5}})"),
         400, "message transcript is not {corrected_text, raw_text} with string values"},
        {"not JSON", message("{"), 400, "request body is not JSON"},
        {"a text body", request("POST", "/kivo-feedback/api/messages", key + "Content-Type: text/plain\r\n", "{}"), 400,
         "Content-Type is text/plain, not application/json"},
        {"audio by name", request("GET", "/kivo-feedback/api/audio/x", key), 404, "no such endpoint: GET /kivo-feedback/api/audio/x"},
    };
    for (const auto& c : cases) {
        auto before = server.violations().size();
        RawClient client(server.port());
        client.send(c.request);
        auto reply = client.read_all();
        auto all = server.violations();
        std::vector<std::string> added(all.begin() + before, all.end());
        EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.name;
        if (c.violation.empty())
            EXPECT_TRUE(added.empty()) << c.name << ": " << added.front();
        else
            EXPECT_EQ(added, std::vector<std::string>{c.violation}) << c.name;
    }
}

TEST(ChatStandIn, WrongKeyAndClientsThatLeaveEarly) {
    TempHome home;
    ChatStandIn server;
    const std::string body = R"({"messages":[],"model":"m","stream":false})";
    const std::string headers = "Authorization: Bearer wrong\r\nContent-Type: application/json\r\n";

    server.script({{"expect_key", "right"}});
    {
        // The block closes this connection before the server gets its next script.
        RawClient client(server.port());
        client.send(post(server.port(), headers, body));
        EXPECT_EQ(client.read_all().substr(0, 12), "HTTP/1.1 401");
    }

    // One answer for each pass of the loop below, in the same order: the first holds back the
    // head, the second the body. A minute is ample time for the client to leave during the delay.
    server.script({{"POST /v1/chat/completions", {{{"delay_ms", 60000}}, {{"body_delay_ms", 60000}}}}});
    for (const char* phase : {"before_head", "before_body"}) {
        {
            // The end of this block is the hang-up under test, as the destructor closes the socket
            // while the answer is still held back.
            RawClient client(server.port());
            client.send(post(server.port(), "Authorization: Bearer k\r\nContent-Type: application/json\r\n", body));
            // Waiting first makes sure the client leaves in the intended phase: after its request
            // has arrived, or after the head has gone out. The request count is 2 because the
            // refused call above was the first.
            ASSERT_TRUE(server.wait_for_event(std::string(phase) == "before_head" ? "request" : "head",
                                              std::string(phase) == "before_head" ? 2 : 1));
        }
        // The server notices the hang-up in its own time, so the log is polled. Matching the phase
        // as well keeps the first pass's entry from satisfying the second.
        ASSERT_TRUE(server.wait_for([&](const std::vector<Json>& log) {
            return std::any_of(log.begin(), log.end(), [&](const Json& e) {
                return e["event"] == "client_closed" && e["phase"] == phase;
            });
        })) << phase;
    }
}

}  // namespace
}  // namespace kivo::test
