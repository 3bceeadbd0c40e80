// The server in-process, with a small route table and short limits: the
// connection's life (keep-alive, limits, the client leaving, closing without
// a reset), which the daemon's own tests cannot shorten.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/error.hpp"
#include "http/server.hpp"
#include "runtime/runtime.hpp"
#include "support/http_client.hpp"
#include "support/support.hpp"

namespace kivo::http {
namespace {

using namespace std::chrono_literals;
using test::HttpConnection;

constexpr const char* kServerToken = "token";

// Set when a route's frame is destroyed: the route ended, however.
struct Ended {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Ended() { flag->store(true); }
};

runtime::Awaitable<Response> wait_forever(std::shared_ptr<std::atomic<bool>> ended,
                                          std::shared_ptr<std::atomic<int>> started) {
    ++*started;
    Ended guard{std::move(ended)};
    runtime::Event never;
    co_await never.wait();
    co_return empty(204);
}

runtime::Awaitable<Response> fail() {
    throw Error("the route broke");
    co_return empty(204);
}

struct Rig {
    explicit Rig(ServerLimits limits = {}, uid_t user = ::geteuid()) {
        auto [listener, bound] = test::listen_loopback();
        port = bound;
        std::vector<Route> routes = {
            {Method::Get, "/hello", [](Call) { return answered(text(200, "hi")); }},
            {Method::Post, "/echo", [](Call call) { return answered(json(200, call.json)); }, Body::Json},
            {Method::Post, "/ignore", [](Call) { return answered(text(200, "done")); }},
            {Method::Get, "/wait",
             [ended = route_ended, started = waits](Call) { return wait_forever(ended, started); }},
            {Method::Get, "/fail", [](Call) { return fail(); }},
        };
        auto router = std::make_shared<const Router>(std::move(routes), [](Call) { return answered(empty(404)); });
        ServerOptions options;
        options.guard = {port, kServerToken};
        options.user = user;
        options.limits = limits;
        server = tasks.spawn(serve(tasks, std::move(listener), std::move(router), std::move(options)));
    }
    ~Rig() {
        runtime.block_on(tasks.close(10s));
        runtime.shutdown();
    }

    std::string get(const std::string& path) {
        return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    }
    std::string post(const std::string& path, std::string_view body, std::string extra = "") {
        return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nx-kivo-token: token\r\ncontent-type: application/json\r\ncontent-length: " +
               std::to_string(body.size()) + "\r\n" + extra + "\r\n";
    }

    test::LogCapture log;
    std::shared_ptr<std::atomic<bool>> route_ended = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int>> waits = std::make_shared<std::atomic<int>>(0);  // /wait routes started
    runtime::Runtime runtime{2};
    runtime::TaskScope tasks{runtime.executor()};
    std::uint16_t port = 0;
    runtime::Task<void> server;
};

ServerLimits short_limits() {
    ServerLimits limits;
    limits.head = 300ms;
    limits.idle = 300ms;
    limits.body = 300ms;
    limits.drain = 300ms;
    return limits;
}

TEST(Server, KeepsTheConnectionAndAnswersPipelinedRequestsInTurn) {
    Rig rig;
    HttpConnection c(rig.port);
    c.send(rig.get("/hello") + rig.post("/echo", "[1]") + "[1]" + rig.get("/nowhere"));
    auto first = c.read();
    auto second = c.read();
    auto third = c.read();
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "hi");
    EXPECT_EQ(*first.header("cache-control"), "no-store");
    EXPECT_EQ(second.body, "[1]");
    EXPECT_EQ(third.status, 404);
    EXPECT_FALSE(c.closed_within(200ms));
    c.send("HEAD /hello HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(rig.port) + "\r\n\r\n");
    auto head = c.read(true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(*head.header("content-length"), "2");
    EXPECT_FALSE(c.closed_within(100ms));  // no stray body bytes either: the next answer reads clean
    c.send(rig.get("/hello"));
    EXPECT_EQ(c.read().body, "hi");
}

TEST(Server, ClosesSlowAndIdleConnections) {
    Rig rig(short_limits());
    {
        // A head still incomplete when its time is up: no answer at all.
        HttpConnection slow(rig.port);
        slow.send("GET /hello HTTP/1.1\r\nHost: 127.0.0.1:");
        EXPECT_TRUE(slow.closed_within(5s));
        EXPECT_EQ(slow.read(false, 100ms).status, 0);
    }
    {
        // A body that stops coming.
        HttpConnection stalled(rig.port);
        stalled.send(rig.post("/echo", std::string(100, ' ')) + "[1]       ");
        auto reply = stalled.read();
        EXPECT_EQ(reply.status, 400);
        EXPECT_TRUE(reply.body.starts_with("Failed to buffer the request body")) << reply.body;
        EXPECT_TRUE(stalled.closed_within(5s));
    }
    {
        // Nothing after the first answer.
        HttpConnection idle(rig.port);
        idle.send(rig.get("/hello"));
        EXPECT_EQ(idle.read().status, 200);
        EXPECT_TRUE(idle.closed_within(5s));
    }
}

TEST(Server, AnswersAnUnreadBodyAndClosesWithoutAReset) {
    Rig rig;
    HttpConnection c(rig.port);
    // More than the socket buffers hold: the send goes on after the answer,
    // and fails if the server resets the connection under it.
    std::string body(16 << 20, 'x');
    EXPECT_TRUE(c.send(rig.post("/ignore", body) + body));
    auto reply = c.read();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "done");
    EXPECT_EQ(*reply.header("connection"), "close");
    EXPECT_TRUE(c.closed_within(5s));
}

TEST(Server, AsksForTheBodyOnceTheHeadPasses) {
    Rig rig;
    HttpConnection c(rig.port);
    c.send(rig.post("/echo", "{\"a\":1}", "expect: 100-continue\r\n"));
    EXPECT_EQ(c.read().status, 100);
    c.send("{\"a\":1}");
    auto reply = c.read();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"a\":1}");

    // Refused before the body: no 100, the refusal, and the end.
    HttpConnection refused(rig.port);
    refused.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(rig.port) +
                 "\r\ncontent-type: application/json\r\nexpect: 100-continue\r\ncontent-length: 7\r\n\r\n");
    EXPECT_EQ(refused.read().status, 403);
    EXPECT_TRUE(refused.closed_within(5s));
}

TEST(Server, AbortsTheRouteWhenTheClientLeaves) {
    Rig rig;
    {
        HttpConnection c(rig.port);
        c.send(rig.get("/wait"));
        EXPECT_FALSE(test::eventually([&] { return rig.route_ended->load(); }, 200ms));
    }
    EXPECT_TRUE(test::eventually([&] { return rig.route_ended->load(); }));
}

TEST(Server, RefusesAnotherAccountBeforeReadingAndLogsItOnce) {
    Rig rig({}, ::geteuid() + 1);
    for (int i = 0; i < 2; ++i) {
        HttpConnection c(rig.port);
        c.send(rig.get("/hello"));
        auto reply = c.read();
        EXPECT_EQ(reply.status, 403);
        EXPECT_EQ(reply.body, "Local access only");
        EXPECT_FALSE(reply.has_header("content-security-policy"));
        EXPECT_TRUE(c.closed_within(5s));
    }
    auto refused = rig.log.events("http_peer_refused");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]["fields"]["uid"], ::geteuid());
    EXPECT_EQ(refused[0]["level"], "WARN");
}

TEST(Server, ABrokenRouteIsAnsweredAndLogged) {
    Rig rig;
    auto reply = test::http_exchange(rig.port, rig.get("/fail"));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, R"({"error":"the route broke"})");
    EXPECT_EQ(rig.log.count("http_route_failed"), 1);
}

TEST(Server, RefusesOversizedAndAmbiguousHeads) {
    Rig rig;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(rig.port) + "\r\n";
    struct Case {
        std::string name;
        std::string request;
        int status;
    };
    const std::vector<Case> cases = {
        {"70 KiB of headers", "GET /hello HTTP/1.1\r\n" + host + "x-big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 431},
        {"length and chunked",
         "POST /echo HTTP/1.1\r\n" + host +
             "x-kivo-token: token\r\ncontent-type: application/json\r\ncontent-length: 3\r\n"
             "transfer-encoding: chunked\r\n\r\n3\r\n[1]\r\n0\r\n\r\n",
         400},
        {"two lengths",
         "POST /echo HTTP/1.1\r\n" + host +
             "x-kivo-token: token\r\ncontent-type: application/json\r\ncontent-length: 3\r\ncontent-length: 4\r\n\r\n[1] ",
         400},
        {"chunked past the limit",
         "POST /echo HTTP/1.1\r\n" + host +
             "x-kivo-token: token\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n20001\r\n" +
             std::string(131073, ' ') + "\r\n0\r\n\r\n",
         413},
        {"not HTTP", "HELLO\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpConnection connection(rig.port);
        connection.send(c.request);
        EXPECT_EQ(connection.read().status, c.status);
        EXPECT_TRUE(connection.closed_within(5s));
    }
}

TEST(Server, EveryRefusedFramingEndsTheConnection) {
    Rig rig;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(rig.port) + "\r\n";
    const std::string post = "POST /echo HTTP/1.1\r\n" + host + "x-kivo-token: token\r\ncontent-type: application/json\r\n";
    // What follows each head would be read as a next request if the
    // connection went on: it must never be answered.
    const std::string smuggled = "GET /hello HTTP/1.1\r\n" + host + "\r\n";
    struct Case {
        std::string name;
        std::string head;
    };
    const std::vector<Case> cases = {
        {"identity", post + "transfer-encoding: identity\r\n\r\n"},
        {"chunked, identity", post + "transfer-encoding: chunked, identity\r\n\r\n"},
        {"xchunked", post + "transfer-encoding: xchunked\r\n\r\n"},
        {"a coding on a GET", "GET /hello HTTP/1.1\r\n" + host + "transfer-encoding: gzip\r\n\r\n"},
        {"two lengths, one zero", post + "content-length: 0\r\ncontent-length: 0\r\n\r\n"},
        {"a list of lengths", post + "content-length: 0, 0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpConnection connection(rig.port);
        connection.send(c.head + smuggled);
        auto reply = connection.read();
        EXPECT_EQ(reply.status, 400);
        EXPECT_EQ(*reply.header("connection"), "close");
        EXPECT_TRUE(connection.closed_within(5s));
        EXPECT_EQ(connection.read(false, 100ms).status, 0) << "the bytes after the head were answered";
    }
}

TEST(Server, BoundsChunkExtensionsAndTrailers) {
    Rig rig;
    const std::string head = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(rig.port) +
                             "\r\nx-kivo-token: token\r\ncontent-type: application/json\r\n"
                             "transfer-encoding: chunked\r\n\r\n";
    std::string many_extensions;  // each line short, together far past the route's limit
    for (int i = 0; i < 200; ++i) many_extensions += "1;e=" + std::string(1000, 'e') + "\r\n \r\n";
    struct Case {
        std::string name;
        std::string body;
        int status;
    };
    const std::vector<Case> cases = {
        {"short extension and trailer", "3;name=value\r\n[1]\r\n0;last\r\nx-sum: 1\r\n\r\n", 200},
        {"an extension of 4 MiB", "3;e=" + std::string(4 << 20, 'e') + "\r\n[1]\r\n0\r\n\r\n", 413},
        {"a trailer of 4 MiB", "3\r\n[1]\r\n0\r\nx-big: " + std::string(4 << 20, 't') + "\r\n\r\n", 413},
        {"many trailer fields", "3\r\n[1]\r\n0\r\n" + [] {
             std::string fields;
             for (int i = 0; i < 20000; ++i) fields += "x-" + std::to_string(i) + ": v\r\n";
             return fields;
         }() + "\r\n",
         413},
        {"an extension on every chunk", "1\r\n[\r\n" + many_extensions + "1\r\n]\r\n0\r\n\r\n", 413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpConnection connection(rig.port);
        connection.send(head + c.body);
        auto reply = connection.read();
        EXPECT_EQ(reply.status, c.status) << reply.body;
        if (c.status == 200) {
            EXPECT_EQ(reply.body, "[1]");
            continue;
        }
        EXPECT_EQ(*reply.header("connection"), "close");
        EXPECT_TRUE(connection.closed_within(5s));
    }
}

TEST(Server, RefusesAnotherAccountWithoutWaitingForIt) {
    ServerLimits limits;
    limits.drain = 60s;  // what an answered connection of ours may still send is read this long
    Rig rig(limits, ::geteuid() + 1);
    HttpConnection c(rig.port);
    c.send(rig.get("/hello"));
    EXPECT_EQ(c.read().status, 403);
    // The client neither sends nor closes: the server does not wait for it.
    EXPECT_TRUE(c.closed_within(5s));
}

TEST(Server, CapsTheConnectionsItServes) {
    ServerLimits limits;
    limits.connections = 2;
    Rig rig(limits);
    // Neither is between two requests: one waits for its route, one has not
    // finished its first head.
    std::vector<std::unique_ptr<HttpConnection>> kept;
    kept.push_back(std::make_unique<HttpConnection>(rig.port));
    kept.back()->send(rig.get("/wait"));
    ASSERT_TRUE(test::eventually([&] { return *rig.waits == 1; }));
    kept.push_back(std::make_unique<HttpConnection>(rig.port));
    kept.back()->send("GET /hello HTTP/1.1\r\n");
    for (int i = 0; i < 3; ++i) {
        HttpConnection over(rig.port);
        over.send(rig.get("/hello"));
        auto reply = over.read();
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(*reply.header("connection"), "close");
        EXPECT_TRUE(over.closed_within(5s));
    }
    // Logged for the first refusal and then at each power of two, not for each.
    auto capped = rig.log.events("http_connections_capped");
    ASSERT_EQ(capped.size(), 2u);
    EXPECT_EQ(capped[0]["fields"]["limit"], 2);
    EXPECT_EQ(capped[1]["fields"]["refused_in_a_row"], 2);

    EXPECT_FALSE(rig.route_ended->load());
    EXPECT_FALSE(kept.back()->closed_within(100ms));

    // Once one of them ends, a new one is served.
    kept.pop_back();
    EXPECT_TRUE(test::eventually([&] {
        HttpConnection again(rig.port);
        again.send(rig.get("/hello"));
        return again.read().status == 200;
    }));
}

// Kept-alive connections that only wait (a stuck client's, say) cannot hold
// every slot: a new one takes the place of the longest idle.
TEST(Server, ClosesTheLongestIdleConnectionToMakeRoom) {
    ServerLimits limits;
    limits.connections = 3;
    Rig rig(limits);
    HttpConnection busy(rig.port);
    busy.send(rig.get("/wait"));
    ASSERT_TRUE(test::eventually([&] { return *rig.waits == 1; }));
    // Answered and kept: idle from then on, the first one longest.
    auto answered = [&] {
        auto c = std::make_unique<HttpConnection>(rig.port);
        c->send(rig.get("/hello"));
        EXPECT_EQ(c->read().status, 200);
        std::this_thread::sleep_for(50ms);  // its server side is waiting again
        return c;
    };
    auto first = answered();
    auto second = answered();

    auto third = answered();  // one more than the cap
    EXPECT_TRUE(first->closed_within(5s));
    EXPECT_FALSE(second->closed_within(100ms));
    auto fourth = answered();
    EXPECT_TRUE(second->closed_within(5s));
    EXPECT_FALSE(third->closed_within(100ms));
    // The one in the middle of a request stays, its route running.
    EXPECT_FALSE(busy.closed_within(100ms));
    EXPECT_FALSE(rig.route_ended->load());

    // Once none is idle, the next is refused as before.
    for (auto* c : {third.get(), fourth.get()}) c->send(rig.get("/wait"));
    ASSERT_TRUE(test::eventually([&] { return *rig.waits == 3; }));
    HttpConnection over(rig.port);
    over.send(rig.get("/hello"));
    EXPECT_EQ(over.read().status, 503);
    for (auto* c : {&busy, third.get(), fourth.get()}) EXPECT_FALSE(c->closed_within(100ms));
    EXPECT_FALSE(rig.route_ended->load());
}

// Descriptors the process holds now.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(Server, AnotherAccountsFloodHoldsNoDescriptorsAndStarvesNobody) {
    if (auto why = test::cannot_run_as_nobody()) GTEST_SKIP() << *why;
    Rig rig;
    const auto before = open_descriptors();
    std::size_t most = before;
    int answered = 0;
    {
        // Bounded, so as to leave the processor to the tests running beside it.
        test::ConnectionFlood flood(rig.port, 2, 1.0, 2000);
        const auto end = std::chrono::steady_clock::now() + 1000ms;
        while (std::chrono::steady_clock::now() < end) {
            most = std::max(most, open_descriptors());
            auto reply = test::http_exchange(rig.port, rig.get("/hello"));
            EXPECT_EQ(reply.status, 200);
            if (reply.status == 200) ++answered;
        }
        flood.wait();
    }
    EXPECT_GT(answered, 0);
    // Each of nobody's connections is closed as it is taken: a few at a time at most.
    EXPECT_LT(most - before, 64u) << "descriptors held during the flood";
    EXPECT_EQ(rig.log.count("http_accept_failed"), 0);
    auto refused = rig.log.events("http_peer_refused");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]["fields"]["uid"], 65534);
}

}  // namespace
}  // namespace kivo::http
