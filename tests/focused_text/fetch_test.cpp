/*
 * Runs the focused-text fetch against real Unix sockets and checks what it returns and which
 * message each fault gives. The test provider answers with a scripted line, and block_on drives
 * the asynchronous fetch to its end on a local runtime. Successful reads go through a retrying
 * helper, while connection faults use a single attempt so that the first message is the one
 * compared.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/error.hpp"
#include "focused_text/fetch.hpp"
#include "runtime/runtime.hpp"
#include "stand-ins/focused_text_provider.hpp"

using namespace kivo;

namespace {

// Offsets count characters: 2 to 5 in "héllo" is "llo", although é takes two bytes in UTF-8.
const std::string kSnapshot =
    R"({"schema_version":1,"focused":true,"valid":true,"program":"gedit","frontend":"atspi","text":"héllo",)"
    R"("cursor":2,"anchor":5,"selection":"llo","timestamp_ms":1,"focus_generation":2,"revision":3,"sensitive":false})";

std::string fetch_error(runtime::Runtime& rt, std::string path) {
    return test::message_of([&] { rt.block_on(focused_text::fetch_snapshot_at(path)); });
}

// The stand-in may miss the 120 ms deadline on a loaded machine: a time-out
// is tried again, twice.
focused_text::Snapshot fetch(runtime::Runtime& rt, std::string path) {
    for (int i = 1;; ++i) {
        try {
            return rt.block_on(focused_text::fetch_snapshot_at(path));
        } catch (const Error& e) {
            // Any other message is rethrown at once, so a real fault is not hidden by retries; the
            // third time-out is rethrown too.
            if (i == 3 || e.message() != "focused-text request timed out") throw;
        }
    }
}

}  // namespace

TEST(FetchSnapshot, ReadsOneLineAndSendsNothing) {
    runtime::Runtime rt(2);
    test::FocusedTextProvider provider({"open " + kSnapshot});
    auto kept_open = fetch(rt, focused_text::socket_path());
    EXPECT_EQ(kept_open.selection, "llo");
    EXPECT_EQ(kept_open.text, "héllo");
    // The stand-in logs whatever a client wrote before it hung up.
    ASSERT_TRUE(test::eventually([&] { return provider.connections_closed() == provider.connections(); }));
    // Zero would also hold before the log was written, so this check has to follow the wait.
    EXPECT_EQ(provider.requests_received(), 0);
}

TEST(FetchSnapshot, ARepeatedKeyIsASnapshotFault) {
    runtime::Runtime rt(2);
    auto twice = kSnapshot;
    // Index 1 is just after the opening brace, so the text holds cursor 0 first and cursor 2
    // later.
    twice.insert(1, R"("cursor":0,)");
    test::FocusedTextProvider provider({"line " + twice});
    EXPECT_EQ(test::message_of([&] { fetch(rt, provider.socket_path()); }),
              "invalid focused-text snapshot: duplicate field `cursor`");
}

TEST(FetchSnapshot, ConnectionFaultsCarryTheSystemText) {
    runtime::Runtime rt(2);
    test::TempDir dir;
    // A socket nobody listens on any more.
    auto path = (dir.path() / "kivo-focused-text.sock").string();
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // bind creates the socket file and close leaves it on disk; with no listener, connecting is
    // refused rather than finding no file.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    EXPECT_EQ(fetch_error(rt, path), "Connection refused");
    EXPECT_EQ(fetch_error(rt, (dir.path() / "missing.sock").string()), "focused-text socket unavailable");
    EXPECT_EQ(fetch_error(rt, dir.path().string()), "focused-text socket unavailable");
}
