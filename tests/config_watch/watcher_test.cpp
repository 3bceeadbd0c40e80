/*
 * Runs the settings watcher as a task and checks what arrives on its channel. Each test makes a
 * channel with room for one ping and moves the sender into the watcher or hands it to the event
 * decoder; the first two then change files and wait for a ping with a time limit. Because one
 * change can raise several pings, they let the watcher settle and empty the channel between steps.
 * The remaining tests cover failed starts and a full or closed channel.
 */
#include <gtest/gtest.h>

#include <sys/inotify.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "config_watch/watcher.hpp"
#include "core/error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "support/support.hpp"

using namespace kivo;
using namespace std::chrono_literals;
using kivo::test::TempDir;
using kivo::test::write_file;

namespace {

// Replaces the file in one step, as rename does within a file system, so the temporary file has to
// lie in the same directory. Its own name does not match the watched one.
void atomic_rewrite(const std::filesystem::path& dir, std::string_view bytes) {
    auto tmp = dir / ".settings.json.tmp";
    write_file(tmp, bytes);
    std::filesystem::rename(tmp, dir / "settings.json");
}

}  // namespace

TEST(Watcher, PingsOnRewriteAndEndsWhenAborted) {
    TempDir dir;
    runtime::Runtime rt(2);
    runtime::TaskScope tasks(rt.executor());
    // The lambda is a coroutine that uses its captures after each suspension. It may be a
    // temporary because block_on finishes within the same full expression. Failures are returned
    // as text, since the ASSERT macros contain a plain return, which a coroutine does not allow.
    auto outcome = rt.block_on([&]() -> runtime::Awaitable<std::string> {
        auto [tx, rx] = runtime::channel<config_watch::Ping>(1);
        auto task = config_watch::start(tasks, dir.path(), std::move(tx));

        // The rewrite follows at once, so the watch has to be in place when start returns.
        atomic_rewrite(dir.path(), "{}");
        auto first = co_await rx.recv_for(5s);
        if (first.status != runtime::RecvStatus::Message) co_return "no ping for the first rewrite";
        // Let the burst settle, then take whatever ping it left pending.
        co_await runtime::sleep_for(20ms);
        (void)rx.try_recv();

        atomic_rewrite(dir.path(), "{\"a\":1}");
        auto second = co_await rx.recv_for(5s);
        if (second.status != runtime::RecvStatus::Message) co_return "no ping for the second rewrite";

        // Aborting the task drops the watcher's sender: the receiver sees the end.
        task.abort();
        // The end can be expected only after the task has stopped and released its sender. A ping
        // still pending is taken first, so that it is not received in place of the end.
        if (!co_await task.wait_for(5s)) co_return "task did not stop";
        (void)rx.try_recv();
        auto end = co_await rx.recv_for(5s);
        if (end.status != runtime::RecvStatus::Closed) co_return "channel not closed after abort";
        co_return "ok";
    }());
    EXPECT_EQ(outcome, "ok");
    EXPECT_TRUE(rt.block_on(tasks.close(5s)));
}

// Removing the whole directory once left the watcher deaf for good: its watch
// went with the directory. Moving it away took the watch along.
TEST(Watcher, KeepsWatchingWhenItsDirectoryIsRemovedOrMovedAndMadeAgain) {
    TempDir root;
    auto dir = root.path() / "config" / "kivo";
    runtime::Runtime rt(2);
    runtime::TaskScope tasks(rt.executor());
    // Named, not bound: the lambdas below capture the receiver.
    auto channel = runtime::channel<config_watch::Ping>(1);
    auto& rx = channel.second;
    std::filesystem::create_directories(dir);
    auto task = config_watch::start(tasks, dir, std::move(channel.first));
    // Empties the channel, makes the change, and tells whether a ping came within the limit. A
    // leftover ping would otherwise be credited to the new change.
    auto ping_after = [&](const std::function<void()>& change, std::chrono::milliseconds limit = 5s) {
        (void)rx.try_recv();
        change();
        auto r = rt.block_on(rx.recv_for(limit));
        return r.status == runtime::RecvStatus::Message;
    };
    auto settle = [&] {
        // Gives the watcher time to work off late events, then drops the ping they may have left.
        // Blocking this thread is fine, as it is outside the runtime.
        std::this_thread::sleep_for(50ms);
        (void)rx.try_recv();
    };
    for (bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "moved away" : "removed");
        EXPECT_TRUE(ping_after([&] { atomic_rewrite(dir, "{}"); }));
        settle();
        // The two rounds differ in depth: removal takes the parent directory too, while the move
        // leaves the parent in place and keeps the old directory alive under another name.
        if (moved)
            std::filesystem::rename(dir, root.path() / "old-kivo");
        else
            std::filesystem::remove_all(root.path() / "config");
        settle();
        // The parent is made again outside the measured step, so the ping asked for next must
        // follow the creation of the watched directory itself, before it holds a settings file.
        if (!moved) std::filesystem::create_directories(root.path() / "config");
        EXPECT_TRUE(ping_after([&] { std::filesystem::create_directory(dir); }));
        settle();
        EXPECT_TRUE(ping_after([&] { atomic_rewrite(dir, "{\"a\":1}"); }));
        settle();
        if (moved) {
            // A watch that followed the moved directory would ping here. The limit is short
            // because the expected result is to wait it out.
            EXPECT_FALSE(ping_after([&] { atomic_rewrite(root.path() / "old-kivo", "{}"); }, 300ms));
        }
    }
    EXPECT_FALSE(task.finished());
    EXPECT_TRUE(rt.block_on(tasks.close(5s)));
}

TEST(Watcher, StartFailuresDropTheSender) {
    TempDir dir;
    runtime::Runtime rt(1);
    runtime::TaskScope tasks(rt.executor());
    struct Case {
        std::filesystem::path path;
        const char* message;
    } cases[] = {
        {"/", "configuration filename is unavailable"},
        {dir.path() / "absent" / "keys.env", "could not watch settings directory"},
    };
    for (const auto& c : cases) {
        auto [tx, rx] = runtime::channel<config_watch::Ping>(1);
        try {
            // Both failures are thrown from the call itself. The sender was moved into it, so it
            // is destroyed on the way out and the receiver sees a closed channel instead of
            // waiting for its limit.
            config_watch::start_file(tasks, c.path, std::move(tx));
            ADD_FAILURE() << c.path;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.message);
        }
        auto end = rt.block_on(rx.recv_for(1s));
        EXPECT_EQ(end.status, runtime::RecvStatus::Closed) << c.path;
    }
}

TEST(Watcher, PingsNeverWaitOnTheChannel) {
    std::vector<std::byte> buf;
    for (int i = 0; i < 3; ++i) {
        struct inotify_event ev {};
        ev.mask = IN_MOVED_TO;
        // The name field holds 13 bytes of name and three NULs left by resize, so a record is 32
        // bytes long.
        ev.len = 16;
        auto at = buf.size();
        buf.resize(at + sizeof ev + ev.len);
        std::memcpy(buf.data() + at, &ev, sizeof ev);
        std::memcpy(buf.data() + at + sizeof ev, "settings.json", 13);
    }
    // There is no runtime in this test, so a send that had to wait for room could not be resumed.
    auto [tx, rx] = runtime::channel<config_watch::Ping>(1);
    config_watch::notify_for_events(buf, tx, "settings.json");  // one pending, two dropped
    EXPECT_EQ(rx.size(), 1u);
    rx.close();
    config_watch::notify_for_events(buf, tx, "settings.json");  // closed: skipped, no error
    // Closing keeps the ping that was already pending and admits no new one, so the size stays 1.
    EXPECT_EQ(rx.size(), 1u);
}
