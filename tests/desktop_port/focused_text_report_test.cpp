#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>

#include "desktop_port/focused_text_report.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "stand-ins/focused_text_provider.hpp"

using namespace kivo;
using namespace std::chrono_literals;

namespace {

std::string snapshot_line(std::string_view keys_after_text = R"("cursor":2,"anchor":5,"selection":"llo",)",
                          int schema = 1) {
    return R"({"schema_version":)" + std::to_string(schema) +
           R"(,"focused":true,"valid":true,"program":"gedit","frontend":"atspi","text":"héllo",)" +
           std::string(keys_after_text) + R"("timestamp_ms":1,"focus_generation":2,"revision":3,"sensitive":false})";
}

Json unavailable(const char* reason) { return Json{{"reason", reason}, {"status", "unavailable"}}; }

class ReportTest : public ::testing::Test {
protected:
    Json report() { return rt.block_on(desktop_port::focused_text_report()); }
    // The stand-in is a process of its own that a loaded machine may not run
    // within the 120 ms deadline: a time-out is tried again, twice. A client
    // that times out for a reason of its own still fails all three.
    Json answered_report(int* attempts = nullptr) {
        Json got;
        for (int i = 1; i <= 3; ++i) {
            got = report();
            if (attempts) *attempts = i;
            if (got != unavailable("request_timed_out")) break;
        }
        return got;
    }
    runtime::Runtime rt{2};
};

}  // namespace

TEST_F(ReportTest, ProviderAnswers) {
    const auto good = snapshot_line();
    const auto exact = "padded 65536 " + good;
    struct Case {
        std::string entry;
        Json want;  // null: the snapshot itself
    } cases[] = {
        {"line " + good, nullptr},
        {"open " + good, nullptr},  // kept open: returns on the newline, not at the deadline
        {"bare " + good, nullptr},  // no newline, then closed
        {exact, nullptr},           // 65,536 bytes with the newline
        {"padded 65537 " + good, unavailable("invalid_response")},
        {"line ", unavailable("invalid_response")},
        {"empty", unavailable("invalid_response")},
        {"line not json", unavailable("invalid_response")},
        {"line " + snapshot_line(R"("cursor":2,"anchor":5,"selection":"llo",)", 2), unavailable("unsupported_schema")},
        {"line " + snapshot_line(R"("cursor":9,"anchor":5,"selection":"llo",)"), unavailable("invalid_snapshot")},
        {"line " + snapshot_line(R"("cursor":2,"anchor":5,"selection":"éllo",)"), unavailable("invalid_snapshot")},
        {"line " + snapshot_line(R"("anchor":5,"selection":"llo",)"), unavailable("unavailable")},
        {"line " + snapshot_line(R"("cursor":2,"anchor":5,)"), unavailable("invalid_snapshot")},
        {"line " + snapshot_line(R"("cursor":2,"anchor":5,"selection":"llo","selection":"llo",)"),
         unavailable("invalid_snapshot")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.entry.substr(0, 40));
        test::FocusedTextProvider provider({c.entry});
        auto got = answered_report();
        if (c.want.is_null()) {
            EXPECT_EQ(got.size(), 13u);
            EXPECT_EQ(got["selection"], "llo");
            EXPECT_EQ(got["text"], "héllo");
        } else {
            EXPECT_EQ(got, c.want);
        }
    }
}

TEST_F(ReportTest, SilentProviderTimesOutAtTheDeadline) {
    test::FocusedTextProvider provider({"silent"});
    // The fastest of three, so one scheduling hiccup on a loaded machine does
    // not fail it, while a fetch that overstays its deadline fails every time.
    auto fastest = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < 3 && fastest >= 200ms; ++i) {
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(report(), unavailable("request_timed_out"));
        fastest = std::min(fastest, std::chrono::steady_clock::now() - started);
    }
    EXPECT_GE(fastest, 115ms);
    EXPECT_LT(fastest, 200ms);
    // Each connection was dropped: the stand-in sees the client hang up.
    auto tries = provider.connections();
    EXPECT_TRUE(test::eventually([&] { return provider.connections_closed() == tries; }));
    EXPECT_EQ(provider.requests_received(), 0);
}

TEST_F(ReportTest, NoProviderOrNoRuntimeDirectory) {
    test::TempDir dir;
    {
        test::ScopedEnv env("XDG_RUNTIME_DIR", dir.path().string());
        EXPECT_EQ(dump_compact(report()), R"({"reason":"socket_unavailable","status":"unavailable"})");
    }
    {
        test::ScopedEnv env("XDG_RUNTIME_DIR", std::nullopt);
        EXPECT_EQ(report(), unavailable("socket_unavailable"));
    }
    {
        // A stale socket nobody listens on: the system's text, unclassified.
        test::ScopedEnv env("XDG_RUNTIME_DIR", dir.path().string());
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s/kivo-focused-text.sock", dir.path().c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        EXPECT_EQ(answered_report(), unavailable("unavailable"));
    }
}

TEST_F(ReportTest, ForeignOrLinkedSocketIsNeverConnected) {
    test::FocusedTextProvider provider({"line " + snapshot_line()});
    test::TempDir other;
    std::filesystem::create_symlink(provider.socket_path(), other.path() / "kivo-focused-text.sock");
    {
        test::ScopedEnv env("XDG_RUNTIME_DIR", other.path().string());
        EXPECT_EQ(report(), unavailable("socket_unavailable"));
    }
    // The same socket owned by someone else. Only root can hand it over, and
    // CI runs as root.
    bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::lchown(provider.socket_path().c_str(), 65534, 65534), 0);
        EXPECT_EQ(report(), unavailable("socket_unavailable"));
        ASSERT_EQ(::lchown(provider.socket_path().c_str(), ::geteuid(), ::getegid()), 0);
    }
    // The socket itself is read, and only these reads reached the provider.
    int attempts = 0;
    EXPECT_EQ(answered_report(&attempts)["text"], "héllo");
    EXPECT_TRUE(test::eventually([&] { return provider.connections() >= attempts; }));
    EXPECT_EQ(provider.connections(), attempts);
    if (!root) GTEST_SKIP() << "the foreign owner needs root to chown the socket";
}

TEST(FocusedTextFailureReason, FirstMatchingWordWins) {
    struct Case {
        const char* message;
        const char* reason;
    } cases[] = {
        {"focused-text request timed out", "request_timed_out"},
        {"focused-text socket unavailable", "socket_unavailable"},
        {"focused-text runtime directory unavailable", "socket_unavailable"},
        {"unsupported focused-text schema version", "unsupported_schema"},
        {"focused-text offset is outside its text", "invalid_snapshot"},
        {"focused-text selection does not match cursor and anchor", "invalid_snapshot"},
        {"focused-text response unavailable", "invalid_response"},
        {"invalid focused-text response", "invalid_response"},
        {"invalid focused-text snapshot: missing field `cursor`", "unavailable"},
        {"invalid focused-text snapshot: missing field `selection`", "invalid_snapshot"},
        {"Connection refused", "unavailable"},
        {"socket timed out", "request_timed_out"},
        {"Socket", "unavailable"},  // case matters
    };
    for (auto& c : cases) EXPECT_EQ(desktop_port::focused_text_failure_reason(c.message), c.reason) << c.message;
}

TEST_F(ReportTest, AnAbortedCallerIsNotToldTheProviderIsUnavailable) {
    test::FocusedTextProvider provider({"silent"});
    auto abort_midway = []() -> runtime::Awaitable<std::exception_ptr> {
        auto task = runtime::spawn(co_await boost::asio::this_coro::executor, desktop_port::focused_text_report());
        co_await runtime::sleep_for(30ms);
        task.abort();
        co_await task.wait();
        co_return task.error();
    };
    auto error = rt.block_on(abort_midway());
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
    }
}
