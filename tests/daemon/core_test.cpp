#include <sys/file.h>
#include <fcntl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "daemon/dispatch.hpp"
#include "daemon/lease.hpp"
#include "store/store.hpp"
#include "harness.hpp"
#include "engine_inbox.hpp"

namespace kivo::daemon {
namespace {

using namespace std::chrono_literals;
using testing::CoreHarness;
using testing::exchange;
namespace rt = kivo::runtime;

const std::string kInvalid = R"({"error":"Invalid command","ok":false})" "\n";
const std::string kTooLarge = R"({"error":"Command timeout or too large","ok":false})" "\n";

TEST(SocketServer, StatusIsTheSortedSnapshotWithoutOk) {
    CoreHarness daemon;
    daemon.app.shortcuts = [](const std::filesystem::path&) { return ShortcutLabels{"SUPER+D", "SUPER+E"}; };
    // The server holds its own copy of the state: give it the reader too.
    daemon.serve();

    auto reply = exchange(daemon.socket_path, R"({"action":"status","path":null,"session_id":null})" "\n", false);
    EXPECT_EQ(reply,
              R"({"confidence_paste_until_ms":0,"config_error":null,"continue_after":false,)"
              R"("dictation_shortcut":"SUPER+D","dictionary_suggestion":null,"elapsed_ms":0,)"
              R"("execution_feedback":null,"execution_shortcut":"SUPER+E",)"
              R"("keys":{"cerebras":false,"soniox":false},"level":0.0,"message":null,"mode":"dictation",)"
              R"("overlay_preview_enabled":false,"overlay_shortcuts_enabled":false,"partial_text":null,)"
              R"("pending_text":null,"phase":"idle","session_id":null,"theme":null})" "\n");
    // The labels read are kept, so that a wrapper that cannot be read later
    // leaves them; the overlay flags live only in the published copy.
    auto record = daemon.runtime.block_on([](App app) -> rt::Awaitable<Status> {
        auto guard = co_await app.status->read();
        co_return *guard;
    }(daemon.app));
    EXPECT_EQ(record.dictation_shortcut, "SUPER+D");
    EXPECT_TRUE(record.overlay_preview_enabled);
}

// Each connection is a task of its own, and the shortcut reader (a file read)
// runs on the blocking pool: four requests whose reader blocks are answered
// together, not one after the other, and not two at a time on the runtime's
// two threads.
TEST(SocketServer, ConcurrentStatusRequestsReadTheShortcutsInParallel) {
    constexpr int kClients = 4;
    CoreHarness daemon;
    auto inside = std::make_shared<std::atomic<int>>(0);
    auto most = std::make_shared<std::atomic<int>>(0);
    daemon.app.shortcuts = [inside, most](const std::filesystem::path&) {
        int now = ++*inside;
        for (int seen = *most; now > seen && !most->compare_exchange_weak(seen, now);) {
        }
        auto end = std::chrono::steady_clock::now() + 10s;
        while (*most < kClients && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(300ms);
        --*inside;
        return ShortcutLabels{"SUPER+D", "SUPER+E"};
    };
    daemon.serve();
    auto started = std::chrono::steady_clock::now();
    std::vector<std::future<std::string>> replies;
    for (int i = 0; i < kClients; ++i)
        replies.push_back(std::async(std::launch::async, [&] {
            return exchange(daemon.socket_path, R"({"action":"status"})" "\n", false);
        }));
    for (auto& r : replies) EXPECT_NE(r.get().find(R"("dictation_shortcut":"SUPER+D")"), std::string::npos);
    EXPECT_EQ(most->load(), kClients);
    std::printf("%d status requests with a 300 ms shortcut reader: %lld ms\n", kClients,
                (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 started).count());
}

TEST(Status, PublishesTheLevelAsItsShortestDecimalAndPhasesByWireName) {
    auto status = Status::initial(credentials::KeyStatus{.cerebras = true, .soniox = false});
    status.level = 0.3f;
    status.phase = protocol::Phase::PastedWithoutCorrection;
    status.mode = protocol::SessionMode::Execution;
    status.session_id = "s-1";
    auto text = dump_compact(status.to_json());
    EXPECT_NE(text.find(R"("level":0.3,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("phase":"pasted_without_correction")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("mode":"execution")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("keys":{"cerebras":true,"soniox":false})"), std::string::npos) << text;
}

TEST(SocketServer, RawLinesGetTheirExactReplies) {
    CoreHarness daemon(engine::run, Limits{.request_read = 300ms, .engine_reply = 2000ms});
    std::string exact(8191, ' ');
    exact.replace(0, 19, R"({"action":"status"})");
    exact.push_back('\n');  // 8,192 bytes with its line feed
    std::string over = std::string(8192, ' ') + "\n";
    struct Case {
        std::string sent;
        bool half_close;
        std::string reply;
    } cases[] = {
        {R"({"action":"Status"})" "\n", false, kInvalid},
        {R"({"action":"status","extra":null})" "\n", false, kInvalid},
        {R"({"action":"status","action":"status"})" "\n", false, kInvalid},
        {"", true, kInvalid},
        {"not json\n", false, kInvalid},
        {over, false, kTooLarge},
        {std::string(9000, 'x'), false, kTooLarge},
        {"\xff\xfe\n", false, kTooLarge},
        {R"({"action":"status")", false, kTooLarge},  // no line feed, connection kept open
        {R"({"action":"copy-dictation","session_id":"a_b"})" "\n", false,
         R"({"error":"Invalid item ID","ok":false})" "\n"},
        {R"({"action":"status","path":"/a.wav"})" "\n", false,
         R"({"error":"Only replay commands accept and require a WAV path","ok":false})" "\n"},
        {R"({"action":"press"})" "\n", false,
         R"({"error":"Microphone capture is disabled in headless mode; use replay for held evaluation","ok":false})"
         "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent.substr(0, 60));
        EXPECT_EQ(exchange(daemon.socket_path, c.sent, c.half_close), c.reply);
    }
    // Exactly at the limit, and a line without a line feed ended by a half-close.
    auto at_limit = exchange(daemon.socket_path, exact, false);
    EXPECT_EQ(at_limit.rfind(R"({"confidence_paste_until_ms")", 0), 0u) << at_limit;
    auto unterminated = exchange(daemon.socket_path, R"({"action":"status"})", true);
    EXPECT_EQ(unterminated.rfind(R"({"confidence_paste_until_ms")", 0), 0u) << unterminated;
}

// Descriptors of this process that a started program would inherit.
std::set<int> inheritable_fds() {
    std::set<int> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) out.insert(fd);
    }
    return out;
}

// Descriptors of this process that hold a connection accepted on the Unix
// socket at `path`. The kernel's table lists an accepted socket under its
// listener's path, connected (state 03), and gives it an inode only once
// accept() has taken it; the listener is unconnected and the client's end
// has no path. Other descriptors (a file the engine is writing) never match.
std::vector<int> accepted_on(const std::filesystem::path& path) {
    std::set<std::string> accepted;
    std::ifstream table("/proc/self/net/unix");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, references, protocol, flags, type, state, inode, bound;
        fields >> slot >> references >> protocol >> flags >> type >> state >> inode;
        std::getline(fields >> std::ws, bound);
        if (bound == path.string() && state == "03") accepted.insert("socket:[" + inode + "]");
    }
    std::vector<int> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (accepted.contains(std::filesystem::read_symlink(entry.path(), ec).string()))
            out.push_back(std::stoi(entry.path().filename().string()));
    }
    return out;
}

TEST(SocketServer, AcceptedConnectionsAreNotInheritedByChildren) {
    // The read limit outlasts any wait below: the server keeps the silent connection open.
    CoreHarness daemon(engine::run, Limits{.request_read = 60s, .engine_reply = 2000ms});
    auto before = inheritable_fds();
    int client = testing::connect_unix(daemon.socket_path);
    ASSERT_GE(client, 0);
    std::vector<int> accepted;
    ASSERT_TRUE(test::eventually([&] { return !(accepted = accepted_on(daemon.socket_path)).empty(); }));
    ASSERT_EQ(accepted.size(), 1u);
    int flags = ::fcntl(accepted[0], F_GETFD);
    ASSERT_GE(flags, 0);
    EXPECT_TRUE(flags & FD_CLOEXEC) << "accepted descriptor " << accepted[0];
    EXPECT_EQ(inheritable_fds(), before);
    ::close(client);
}

TEST(Dispatcher, FullEngineChannelGivesBusyAndUnansweredRequestsTimeOut) {
    CoreHarness daemon(nullptr, Limits{.request_read = 2000ms, .engine_reply = 400ms});
    constexpr int kClients = 70;
    std::vector<std::future<std::string>> replies;
    for (int i = 0; i < kClients; ++i)
        replies.push_back(std::async(std::launch::async, [&] {
            return exchange(daemon.socket_path, R"({"action":"press"})" "\n", false);
        }));
    int busy = 0, timed_out = 0;
    for (auto& r : replies) {
        auto line = r.get();
        if (line == R"({"error":"Service busy or stopped; inspect status before retrying","ok":false})" "\n")
            ++busy;
        else if (line == R"({"error":"Action timed out; inspect status before retrying","ok":false})" "\n")
            ++timed_out;
        else
            ADD_FAILURE() << line;
    }
    EXPECT_EQ(busy, kClients - int(kEngineChannelCapacity));
    EXPECT_EQ(timed_out, int(kEngineChannelCapacity));
}

// A request whose caller stopped waiting (the dispatcher's limit passed while
// the engine was busy) is dropped by the engine, not carried out late.
TEST(Dispatcher, TheEngineDropsARequestNobodyWaitsForAnyMore) {
    test::LogCapture logs;
    CoreHarness daemon(engine::run, Limits{.request_read = 2000ms, .engine_reply = 200ms});
    auto answered = [&](const char* line) { return exchange(daemon.socket_path, line, false) == "{\"ok\":true}\n"; };
    auto handled = [&](std::string_view action) {
        int n = 0;
        for (const auto& e : logs.events("control_received")) n += e["fields"]["action"] == action;
        return n;
    };
    // Once the engine serves requests (a loaded machine may take longer than
    // the short limit to start it), its settings reload (the harness has no
    // settings file) waits for this reader to write the status: it stalls.
    ASSERT_TRUE(test::eventually([&] { return answered(R"({"action":"dismiss"})" "\n"); }));
    auto reader = daemon.app.status->try_read();
    ASSERT_TRUE(reader);
    auto reload = std::async(std::launch::async, [&] {
        return exchange(daemon.socket_path, R"({"action":"reload-config"})" "\n", false);
    });
    ASSERT_TRUE(test::eventually([&] { return handled("reload-config") == 1; }));
    EXPECT_EQ(exchange(daemon.socket_path, R"({"action":"press"})" "\n", false),
              R"({"error":"Action timed out; inspect status before retrying","ok":false})" "\n");
    reader->unlock();
    reload.get();
    // Answered after the stale press, which the engine took first and dropped.
    ASSERT_TRUE(test::eventually([&] { return answered(R"({"action":"stop"})" "\n"); }));
    EXPECT_EQ(handled("press"), 0);
    EXPECT_EQ(handled("reload-config"), 1);
}

TEST(Dispatcher, CancelRaisesTheFlagEvenWhenRefusedAsBusyButNotWhenInvalid) {
    CoreHarness daemon(nullptr, Limits{.request_read = 2000ms, .engine_reply = 50ms});
    EXPECT_EQ(exchange(daemon.socket_path, R"({"action":"cancel","session_id":"x"})" "\n", false),
              R"({"error":"Only item commands accept and require an item ID","ok":false})" "\n");
    EXPECT_FALSE(daemon.app.cancel->load());
    for (std::size_t i = 0; i < kEngineChannelCapacity; ++i) {
        auto [tx, rx] = rt::oneshot<Json>();
        ASSERT_FALSE(daemon.app.tx.send_or_refusal(Envelope(envelope::Request{{}, rt::Clock::now(), std::move(tx)})));
    }
    EXPECT_EQ(exchange(daemon.socket_path, R"({"action":"cancel"})" "\n", false),
              R"({"error":"Service busy or stopped; inspect status before retrying","ok":false})" "\n");
    EXPECT_TRUE(daemon.app.cancel->load());
}

// An engine whose restart gate grants at once, counting the requests it took,
// the grants that reached a live receiver and the abort-restart requests that
// followed.
struct GateCounts {
    std::atomic<int> asked{0};
    std::atomic<int> granted{0};
    std::atomic<int> aborted{0};
    // While set, grants wait: a client that closes right after its request
    // may otherwise still be connected when a quick grant is written to it.
    std::atomic<bool> hold{false};
};

engine::EngineBody granting_engine(GateCounts& counts) {
    return [&counts](App, EngineReceiver rx, bool) -> rt::Awaitable<void> {
        while (auto message = co_await rx.recv()) {
            auto* m = std::get_if<envelope::Request>(&*message);
            if (!m) continue;
            if (m->request.action == protocol::Action::PrepareRestart) {
                while (counts.hold) co_await rt::sleep_for(std::chrono::milliseconds(1));
                if (m->reply.send(Json{{"ok", true}})) ++counts.granted;
                ++counts.asked;
            } else if (m->request.action == protocol::Action::AbortRestart) {
                ++counts.aborted;
                m->reply.send(Json{{"ok", true}});
            }
        }
    };
}

TEST(SocketServer, AGrantNobodyHearsIsWithdrawn) {
    GateCounts counts;
    counts.hold = true;
    CoreHarness daemon(granting_engine(counts));
    for (int i = 0; i < 20; ++i) {
        int fd = testing::connect_unix(daemon.socket_path);
        ASSERT_GE(fd, 0);
        testing::send_all(fd, R"({"action":"prepare-restart"})" "\n");
        ::close(fd);  // gone before the answer can be written
    }
    counts.hold = false;
    // A client that stays gets its grant.
    EXPECT_EQ(exchange(daemon.socket_path, R"({"action":"prepare-restart"})" "\n", false), R"({"ok":true})" "\n");
    // Every request reaches the engine, in any order: once all have, the grants
    // are counted and each withdrawal follows its grant.
    ASSERT_TRUE(test::eventually([&] { return counts.asked == 21; }));
    EXPECT_TRUE(test::eventually([&] { return counts.aborted + 1 == counts.granted; }));
    std::this_thread::sleep_for(100ms);  // and no withdrawal too many
    EXPECT_EQ(counts.aborted + 1, counts.granted.load());
}

TEST(SocketServer, PrepareRestartWaitIsAbandonedWhenTheClientLeaves) {
    std::promise<rt::OneShotSender<Json>> parked_promise;
    auto parked = parked_promise.get_future();
    std::atomic<int> aborted{0};
    CoreHarness daemon([&](App, EngineReceiver rx, bool) -> rt::Awaitable<void> {
        std::optional<rt::OneShotSender<Json>> gate;
        while (auto message = co_await rx.recv()) {
            auto* m = std::get_if<envelope::Request>(&*message);
            if (!m) continue;
            if (m->request.action == protocol::Action::PrepareRestart)
                parked_promise.set_value(std::move(m->reply));
            else if (m->request.action == protocol::Action::AbortRestart)
                ++aborted;
            else
                m->reply.send(Json{{"ok", true}});
        }
    });
    int fd = testing::connect_unix(daemon.socket_path);
    // A second line after the request counts as the client going away at once.
    testing::send_all(fd, R"({"action":"prepare-restart"})" "\nmore");
    auto reply = parked.get();
    EXPECT_EQ(testing::read_to_end(fd, 5000), "");  // closed without a reply
    ::close(fd);
    for (int i = 0; i < 200 && !reply.receiver_gone(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(reply.receiver_gone());
    EXPECT_FALSE(reply.send(Json{{"ok", true}}));
    // Meanwhile other clients are served.
    EXPECT_EQ(exchange(daemon.socket_path, R"({"action":"stop"})" "\n", false), R"({"ok":true})" "\n");
    EXPECT_EQ(aborted, 0);
}

TEST(Dispatcher, PreviewTakesTheFirst120ScalarsOfTheBestText) {
    EXPECT_EQ(dictation_preview(std::string(121, 'a'), "raw"), std::string(120, 'a'));
    EXPECT_EQ(dictation_preview("  \xc3\xa9t\xc3\xa9", std::nullopt), "  \xc3\xa9t\xc3\xa9");
    EXPECT_EQ(dictation_preview("   ", "hello"), "hello");
    EXPECT_EQ(dictation_preview(std::nullopt, "  "), "  ");
    EXPECT_EQ(dictation_preview(std::nullopt, std::nullopt), "");
    std::string long_text;
    for (int i = 0; i < 130; ++i) long_text += "\xc3\xa9";
    EXPECT_EQ(dictation_preview(long_text, std::nullopt).size(), 240u);
}

TEST(Dispatcher, RecentDictationsWithEmptyHistory) {
    CoreHarness daemon;
    EXPECT_EQ(exchange(daemon.socket_path, R"({"action":"recent-dictations"})" "\n", false),
              R"({"dictations":[],"ok":true})" "\n");
    EXPECT_EQ(exchange(daemon.socket_path, R"({"action":"last-transcription-available"})" "\n", false),
              R"({"last_transcription_available":false,"ok":true})" "\n");
}

// A row another program left unreadable costs the tray's list and copy-last
// only itself: the good dictations beside it are offered as before.
TEST(Dispatcher, RecentDictationsPassOverAnUnreadableRow) {
    CoreHarness daemon;
    int second = 0;
    for (const char* id : {"good1", "good2", "bad"}) {
        auto record = store::SessionRecord::create(id, config::Settings::defaults(), Json::object());
        record.created_at = "2026-01-01T00:00:0" + std::to_string(++second) + "+00:00";
        record.raw_text = std::string("text of ") + id;
        record.status = "output_attempted";
        store::save_record(daemon.paths, record, std::nullopt, 100);
    }
    {
        auto db = store::database::open(daemon.paths);
        db.exec("UPDATE sessions SET details='{not json' WHERE id='bad'");
    }
    auto listed = Json::parse(exchange(daemon.socket_path, R"({"action":"recent-dictations"})" "\n", false));
    ASSERT_EQ(listed["ok"], true) << listed.dump();
    std::vector<std::string> ids;
    for (const auto& item : listed["dictations"]) ids.push_back(item["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"good2", "good1"}));
    EXPECT_EQ(exchange(daemon.socket_path, R"({"action":"last-transcription-available"})" "\n", false),
              R"({"last_transcription_available":true,"ok":true})" "\n");
}

TEST(Lease, ExcludesASecondHolderAndCleansUpOnDrop) {
    test::TempDir dir;
    auto lock_path = dir.path() / "daemon.lock";
    test::write_file(lock_path, "left by a killed daemon");
    {
        auto lease = RuntimeLease::acquire(dir.path());
        EXPECT_EQ(test::read_file(lock_path), "left by a killed daemon");  // reused, not truncated
        try {
            RuntimeLease::acquire(dir.path());
            ADD_FAILURE() << "second lease taken";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "Kivo is already running (runtime directory is locked)");
        }
        test::write_file(dir.path() / "kivo.sock", "");
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "kivo.sock"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "port"));
    EXPECT_TRUE(std::filesystem::exists(lock_path));

    // Another process's flock (here: another open file description).
    int other = ::open(lock_path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    test::write_file(dir.path() / "port", "1234");
    EXPECT_THROW(RuntimeLease::acquire(dir.path()), Error);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "port"));  // the holder's files stay
    ::close(other);
    EXPECT_NO_THROW(RuntimeLease::acquire(dir.path()));

    std::filesystem::remove(lock_path);
    std::filesystem::create_symlink(dir.path() / "elsewhere", lock_path);
    try {
        RuntimeLease::acquire(dir.path());
        ADD_FAILURE() << "followed a symbolic link";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "Could not open daemon lock");
        EXPECT_FALSE(e.causes().empty());
    }
}

}  // namespace
}  // namespace kivo::daemon
