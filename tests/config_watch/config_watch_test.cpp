/*
 * Checks the decoding of inotify buffers into pings, the splitting of a watched path into
 * directory and name, and the watch on a real directory. The first tests build event records by
 * hand and pass them to notify_for_events with a Counter, which counts the calls and chooses the
 * answer. The later ones open a watch on a temporary directory, change files in it, and drain the
 * descriptor after each change to see whether the target's name was noticed.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <cstring>
#include <fstream>

#include "config/paths.hpp"
#include "config_watch/inotify.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "support/support.hpp"

using namespace kivo;
using namespace kivo::config_watch;
using kivo::test::TempDir;
using kivo::test::write_file;

namespace {

// Appends one kernel-format event; `padded_len` pads the name with NULs.
void add_event(std::vector<std::byte>& buf, std::uint32_t mask, std::string_view name, std::uint32_t padded_len = 0) {
    // An event without a name has length 0; otherwise the length covers at least the name and one
    // NUL. Thus settings.json, 13 bytes, takes 14, or 32 when padded to that.
    std::uint32_t len = name.empty() && padded_len == 0 ? 0 : std::max<std::uint32_t>(padded_len, name.size() + 1);
    struct inotify_event ev {};
    ev.wd = 1;
    ev.mask = mask;
    ev.len = len;
    auto at = buf.size();
    // The bytes added by resize are zero, which supplies the terminator and the padding after the
    // name. The header is copied with memcpy because a record may start at an unaligned offset.
    buf.resize(at + sizeof ev + len);
    std::memcpy(buf.data() + at, &ev, sizeof ev);
    std::memcpy(buf.data() + at + sizeof ev, name.data(), name.size());
}

// Stands in for the sender. The function it hands out keeps a pointer to the Counter, so the
// Counter must stay in place while the function is in use. The answer is read at each call.
struct Counter {
    int pings = 0;
    PingResult answer = PingResult::sent;
    PingFn fn() {
        return [this] {
            ++pings;
            return answer;
        };
    }
};

using kivo::test::LogCapture;

using kivo::test::message_of;

}  // namespace

TEST(NotifyForEvents, DecodesBuffers) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint32_t, std::string>> events;
        int pings;
    } cases[] = {
        {"moved in", {{IN_MOVED_TO, "settings.json"}}, 1},
        {"temporary file only", {{IN_CREATE, ".settings.json.1234.tmp"}, {IN_CLOSE_WRITE, ".settings.json.1234.tmp"}}, 0},
        {"other file", {{IN_CREATE, "keys.env"}, {IN_DELETE, "notes"}}, 0},
        {"prefix is not the name", {{IN_MODIFY, "settings.json.bak"}, {IN_MODIFY, "settings.jso"}}, 0},
        {"each matching event", {{IN_DELETE, "settings.json"}, {IN_CREATE, "settings.json"}}, 2},
        {"open or access only", {{IN_OPEN, "settings.json"}, {IN_ACCESS, "settings.json"}}, 0},
        {"overflow has no name", {{IN_Q_OVERFLOW, ""}}, 1},
        {"attribute change", {{IN_ATTRIB, "settings.json"}}, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::byte> buf;
        // Names are padded to 32 bytes so that the decoder has to stop at the first NUL instead of
        // comparing the whole field. The nameless overflow event stays at length 0, yet must ping,
        // since the lost events may have concerned the target.
        for (const auto& [mask, name] : c.events) add_event(buf, mask, name, name.empty() ? 0 : 32);
        Counter counter;
        notify_for_events(buf, counter.fn(), "settings.json");
        EXPECT_EQ(counter.pings, c.pings) << c.what;
    }
}

TEST(NotifyForEvents, FullClosedShortAndTruncated) {
    std::vector<std::byte> buf;
    // Each record is a 16-byte header and 14 bytes of name, so the three start at offsets 0, 30
    // and 60.
    for (int i = 0; i < 3; ++i) add_event(buf, IN_MODIFY, "settings.json");

    Counter full;
    full.answer = PingResult::full;  // dropped, the walk goes on
    notify_for_events(buf, full.fn(), "settings.json");
    EXPECT_EQ(full.pings, 3);

    Counter closed;
    closed.answer = PingResult::closed;  // the rest of the buffer is skipped
    notify_for_events(buf, closed.fn(), "settings.json");
    EXPECT_EQ(closed.pings, 1);

    Counter tiny;
    // One byte less than a header: nothing can be decoded, so nothing is reported.
    notify_for_events(std::span(buf.data(), 15), tiny.fn(), "settings.json");
    EXPECT_EQ(tiny.pings, 0);

    // A name that runs past the end: the events before it count, then it stops.
    LogCapture log;
    Counter truncated;
    // Of 90 bytes 87 remain. The third header is whole but claims 14 bytes of name where 11 are
    // left, so two events count and one malformed event is logged.
    notify_for_events(std::span(buf.data(), buf.size() - 3), truncated.fn(), "settings.json");
    EXPECT_EQ(truncated.pings, 2);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("settings_watcher_received_malformed_event"), std::string::npos);
    EXPECT_NE(lines[0].find("kivo::config_watch"), std::string::npos);
}

TEST(WatchPath, SplitsAndRefuses) {
    auto t = split_watch_path("/home/u/.config/kivo/settings.json");
    EXPECT_EQ(t.directory, "/home/u/.config/kivo");
    EXPECT_EQ(t.name, "settings.json");
    // A file directly under the root keeps / as its directory, and a bare name gets the current
    // directory, so the directory is not empty in either case.
    EXPECT_EQ(split_watch_path("/keys.env").directory, "/");
    EXPECT_EQ(split_watch_path("keys.env").directory, ".");
    EXPECT_EQ(split_watch_path("/a/b/./").name, "b");
    for (const char* p : {"/", "", "/a/..", "."})
        EXPECT_EQ(message_of([&] { split_watch_path(p); }), "configuration filename is unavailable") << p;
    // The explicit length of 18 keeps the NUL and the text behind it in the string.
    std::string with_nul("/a\0b/settings.json", 18);
    EXPECT_EQ(message_of([&] { split_watch_path(with_nul); }), "settings watcher directory contains a NUL byte");
}

TEST(Inotify, RealEventsOnTheDirectory) {
    TempDir dir;
    auto target = split_watch_path(dir.path() / "settings.json");
    // The watch is opened before the settings file exists, which works because it is on the
    // directory.
    UniqueFd fd = open_watch(target);
    std::vector<std::byte> buffer(kReadBufferSize);
    Counter counter;
    auto drain = [&] {
        counter.pings = 0;
        auto r = drain_events(fd.get(), buffer, counter.fn(), target.name);
        // Reading until the queue is empty keeps events of one step out of the next step's count.
        EXPECT_EQ(r.kind, DrainResult::would_block);
        return counter.pings;
    };

    // The program's atomic write: a temporary file beside the target, renamed over it.
    config::atomic_private_write(dir.path() / "settings.json", "{}");
    // One write may raise several matching events, so only a minimum is asked for; the removal
    // further down gives exactly one.
    EXPECT_GE(drain(), 1);
    config::atomic_private_write(dir.path() / "settings.json", "{\"a\":1}");
    EXPECT_GE(drain(), 1);

    write_file(dir.path() / "other.txt", "x");
    std::filesystem::remove(dir.path() / "other.txt");
    EXPECT_EQ(drain(), 0);

    std::filesystem::remove(dir.path() / "settings.json");
    EXPECT_EQ(drain(), 1);
    write_file(dir.path() / "settings.json", "{}");
    EXPECT_GE(drain(), 1);
}

TEST(Inotify, MissingDirectoryFails) {
    TempDir dir;
    try {
        open_watch(split_watch_path(dir.path() / "absent" / "settings.json"));
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "could not watch settings directory");
        // The system's reason has to be kept as a cause beneath the general message.
        EXPECT_FALSE(e.causes().empty());
    }
}
