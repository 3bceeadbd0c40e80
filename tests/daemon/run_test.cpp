#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "config/paths.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "daemon/run.hpp"
#include "desktop/async_process.hpp"
#include "harness.hpp"
#include "stand-ins/stand_ins.hpp"
#include "store/store.hpp"
#include "support/http_client.hpp"
#include "engine_inbox.hpp"

extern char** environ;

namespace kivo::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace rt = kivo::runtime;

// The daemon as a separate process, its standard error in a file.
test::BackgroundProcess daemon_process(const fs::path& err_file, std::vector<std::string> args) {
    args.insert(args.begin(), KIVO_DAEMON_LAUNCHER);
    return test::BackgroundProcess(args, err_file);
}

const auto wait_for = [](const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    return test::eventually(condition, limit);
};

TEST(DaemonProcess, StartsServesAndStopsCleanlyOnSigterm) {
    test::TempHome home;
    auto err = home.home() / "daemon.err";
    auto runtime_dir = home.runtime_dir();
    auto daemon = daemon_process(err, {"--headless", "--port", "0"});
    ASSERT_TRUE(wait_for([&] { return fs::exists(runtime_dir / "port"); }));
    auto port = test::read_file(runtime_dir / "port");
    ASSERT_FALSE(port.empty());
    EXPECT_EQ(port.find_first_not_of("0123456789"), std::string::npos) << port;
    EXPECT_NE(port, "0");
    EXPECT_EQ(test::file_mode(home.config_dir() / "settings.json"), 0600u);

    auto reply = testing::exchange(runtime_dir / "kivo.sock", R"({"action":"status","path":null,"session_id":null})" "\n",
                                   false);
    EXPECT_NE(reply.find(R"("phase":"idle")"), std::string::npos) << reply;

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
    auto log = test::read_file(err);
    EXPECT_NE(log.find(R"("fields":{"message":"daemon_started","port":)" + port + "}"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("message":"daemon_stopped")"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(runtime_dir / "kivo.sock"));
    EXPECT_FALSE(fs::exists(runtime_dir / "port"));
    EXPECT_TRUE(fs::exists(runtime_dir / "daemon.lock"));
}

// A history file Kivo cannot safely write ends the start, and the user reads
// which file, why, and the way out; a session in it that Kivo cannot read
// (another program wrote it) keeps only itself from the start.
TEST(DaemonProcess, AnUnusableHistoryEndsTheStartNamingItButAnUnreadableSessionDoesNot) {
    test::TempHome home;
    auto paths = config::Paths::discover();
    fs::create_directories(paths.data_dir);
    const auto file = paths.data_dir / "history.sqlite3";
    test::write_file(file, std::string(4096, 'x'));
    auto r = test::run({KIVO_DAEMON_LAUNCHER, "--headless", "--port", "0"}, {.timeout_ms = 10000});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: " + file.string() +
                         " is damaged (file is not a database); move it away to start with an empty history"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(home.runtime_dir() / "kivo.sock"));

    fs::remove(file);
    auto record = store::SessionRecord::create("bad", config::Settings::defaults(), Json::object());
    record.status = "recording";
    store::save_record(paths, record, std::nullopt, 100);
    {
        auto db = store::database::open(paths);
        db.exec("UPDATE sessions SET label='{not json'");
    }
    auto err = home.home() / "daemon.err";
    auto daemon = daemon_process(err, {"--headless", "--port", "0"});
    ASSERT_TRUE(wait_for([&] { return fs::exists(home.runtime_dir() / "port"); })) << test::read_file(err);
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
    auto log = test::read_file(err);
    auto skipped = log.find(R"("message":"unreadable_session_skipped")");
    ASSERT_NE(skipped, std::string::npos) << log;
    EXPECT_NE(log.find(R"("session_id":"bad")", skipped), std::string::npos) << log;
}

TEST(DaemonProcess, TheStartRemovesTheLeftoversOfSavesKilledInFlight) {
    test::TempHome home;
    const std::string uuid = "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";
    const fs::path keys_dir = home.home() / "secrets";
    test::ScopedEnv keys_file("KIVO_KEYS_FILE", (keys_dir / "kivo.env").string());
    const fs::path hypr = home.config_dir().parent_path() / "hypr";
    const std::vector<fs::path> leftovers = {
        home.config_dir() / (".keys.env." + uuid + ".tmp"),
        home.config_dir() / (".settings.json." + uuid + ".tmp"),
        home.config_dir() / "tools.d" / (".capture-note.json." + uuid + ".tmp"),
        home.data_dir() / (".auto-dictionary.json." + uuid + ".tmp"),
        home.data_dir() / "archive" / (".0f1e2d3c-0000-4000-8000-000000000000.wav." + uuid + ".tmp"),
        home.runtime_dir() / (".port." + uuid + ".tmp"),
        keys_dir / (".kivo.env." + uuid + ".tmp"),
        hypr / (".kivo-bindings.lua." + uuid + ".tmp"),
    };
    // Outside Kivo's own directories only its own files' names are its.
    const std::vector<fs::path> others = {
        keys_dir / (".other.env." + uuid + ".tmp"),
        hypr / (".hyprland.conf." + uuid + ".tmp"),
        home.config_dir() / ("keys.env." + uuid + ".tmp"),
    };
    for (const auto& file : leftovers) test::write_file(file, "SONIOX_API_KEY=s\n");
    for (const auto& file : others) test::write_file(file, "x");

    auto err = home.home() / "daemon.err";
    auto daemon = daemon_process(err, {"--headless", "--port", "0"});
    ASSERT_TRUE(wait_for([&] { return fs::exists(home.runtime_dir() / "port"); })) << test::read_file(err);
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
    for (const auto& file : leftovers) EXPECT_FALSE(fs::exists(file)) << file;
    for (const auto& file : others) EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_NE(test::read_file(err).find(R"("message":"write_leftovers_removed")"), std::string::npos);
}

TEST(DaemonProcess, ADescriptorShortageAtStartUpIsRetriedNotReportedAsASettingsError) {
    // Under `ulimit -n 64`, 200 clients connect at once and say nothing: each
    // holds one of the daemon's descriptors until its request times out, and
    // the first settings reload cannot open settings.json meanwhile.
    test::TempHome home;
    auto err = home.home() / "daemon.err";
    auto socket_path = home.runtime_dir() / "kivo.sock";
    test::BackgroundProcess daemon({"sh", "-c", "ulimit -n 64 && exec \"$0\" \"$@\"", KIVO_DAEMON_LAUNCHER,
                                    "--headless", "--port", "0"},
                                   err);
    ASSERT_TRUE(wait_for([&] { return fs::exists(socket_path); }));
    std::vector<UniqueFd> clients;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    for (int i = 0; i < 200; ++i) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            clients.push_back(std::move(fd));
    }
    // The reload the daemon's start sets off may come before the clients
    // have taken every descriptor (on a slow build it often does): once they
    // have, the same settings are written again, so that a reload certainly
    // meets the shortage.
    ASSERT_TRUE(wait_for([&] { return test::read_file(err).find("socket_accept_failed") != std::string::npos; }))
        << test::read_file(err);
    auto settings = home.config_dir() / "settings.json";
    auto rewritten = home.config_dir() / "settings.json.rewritten";
    test::write_file(rewritten, test::read_file(settings));
    fs::permissions(rewritten, fs::perms::owner_read | fs::perms::owner_write);
    fs::rename(rewritten, settings);
    ASSERT_TRUE(wait_for([&] { return test::read_file(err).find("settings_reload_deferred") != std::string::npos; }))
        << test::read_file(err);
    clients.clear();

    // Once the clients are gone the reload goes through, never reported as
    // a settings error.
    ASSERT_TRUE(wait_for([&] { return test::read_file(err).find("settings_reload_recovered") != std::string::npos; }))
        << test::read_file(err);
    auto status = Json::parse(testing::exchange(socket_path, R"({"action":"status"})" "\n", false));
    EXPECT_TRUE(status["config_error"].is_null()) << status;
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0) << test::read_file(err);
    EXPECT_EQ(test::read_file(err).find("settings_reload_failed"), std::string::npos) << test::read_file(err);
}

TEST(DaemonProcess, RefusesToStartBesideAnotherDaemon) {
    test::TempHome home;
    auto runtime_dir = home.runtime_dir();
    fs::create_directories(runtime_dir);
    {
        // Another process holds the lease but has not bound its socket yet.
        int fd = ::open((runtime_dir / "daemon.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        auto r = test::run({KIVO_DAEMON_LAUNCHER, "--headless", "--port", "0"}, {.timeout_ms = 10000});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Error: Kivo is already running (runtime directory is locked)"), std::string::npos)
            << r.err;
        ::close(fd);
    }
    auto err = home.home() / "first.err";
    auto first = daemon_process(err, {"--headless", "--port", "0"});
    ASSERT_TRUE(wait_for([&] { return fs::exists(runtime_dir / "port"); }));
    auto r = test::run({KIVO_DAEMON_LAUNCHER, "--headless", "--port", "0"}, {.timeout_ms = 10000});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: Kivo is already running\n"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(runtime_dir / "kivo.sock"));  // the running daemon's files stay
    EXPECT_TRUE(fs::exists(runtime_dir / "port"));
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(), 0);
}

TEST(DaemonProcess, InvalidSettingsEndTheStartAndRemoveTheSocket) {
    test::TempHome home;
    test::write_file(home.config_dir() / "settings.json", R"({"llm_model":""})");
    fs::create_directories(home.runtime_dir());
    test::write_file(home.runtime_dir() / "kivo.sock", "");  // left by a crashed daemon
    auto r = test::run({KIVO_DAEMON_LAUNCHER, "--headless", "--port", "0"}, {.timeout_ms = 10000});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: LLM model is invalid"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(home.runtime_dir() / "kivo.sock"));
    EXPECT_FALSE(fs::exists(home.runtime_dir() / "port"));
}

// A failing system call ends the start with the system's own text, reported
// once, and the runtime files go.
TEST(DaemonProcess, PortInUseEndsTheStartWithTheSystemError) {
    test::TempHome home;
    auto [taken, port] = test::listen_loopback();

    auto r = test::run({KIVO_DAEMON_LAUNCHER, "--headless", "--port", std::to_string(port)},
                       {.timeout_ms = 10000});
    EXPECT_EQ(r.status, 1);
    // Log lines may come before the report.
    const std::string report = "Error: " + std::string(std::strerror(EADDRINUSE)) + "\n";
    EXPECT_TRUE(r.err == report || r.err.ends_with("\n" + report)) << r.err;
    EXPECT_FALSE(fs::exists(home.runtime_dir() / "kivo.sock"));
    EXPECT_FALSE(fs::exists(home.runtime_dir() / "port"));
}

// Another account's attempts to bind the daemon's web port, each with the
// socket options that could share a port: "<name> <errno>" a line, 0 when the
// bind went through.
std::string foreign_binds(const std::string& port) {
    constexpr const char* kBinds = R"(
import errno, socket, sys
port = int(sys.argv[1])
attempts = [
    ("loopback", socket.AF_INET, "127.0.0.1", []),
    ("loopback-reuseaddr", socket.AF_INET, "127.0.0.1", [socket.SO_REUSEADDR]),
    ("loopback-reuseport", socket.AF_INET, "127.0.0.1", [socket.SO_REUSEPORT]),
    ("loopback-both", socket.AF_INET, "127.0.0.1", [socket.SO_REUSEADDR, socket.SO_REUSEPORT]),
    ("any-both", socket.AF_INET, "0.0.0.0", [socket.SO_REUSEADDR, socket.SO_REUSEPORT]),
    ("any6-both", socket.AF_INET6, "::", [socket.SO_REUSEADDR, socket.SO_REUSEPORT]),
]
for name, family, address, options in attempts:
    s = socket.socket(family, socket.SOCK_STREAM)
    for option in options:
        s.setsockopt(socket.SOL_SOCKET, option, 1)
    try:
        s.bind((address, port))
        s.listen()
        print(name, 0)
    except OSError as e:
        print(name, e.errno)
    s.close()
)";
    auto r = test::run({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", KIVO_PYTHON, "-c", kBinds,
                        port});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

TEST(DaemonProcess, NoOtherAccountCanBindThePortTheDaemonHolds) {
    if (auto why = test::cannot_run_as_nobody()) GTEST_SKIP() << *why;
    test::TempHome home;
    auto err = home.home() / "daemon.err";
    auto daemon = daemon_process(err, {"--headless", "--port", "0"});
    ASSERT_TRUE(wait_for([&] { return fs::exists(home.runtime_dir() / "port"); })) << test::read_file(err);
    const auto port = test::read_file(home.runtime_dir() / "port");
    auto expect_all = [](int error) {
        std::string out;
        for (const char* name :
             {"loopback", "loopback-reuseaddr", "loopback-reuseport", "loopback-both", "any-both", "any6-both"})
            out += std::string(name) + " " + std::to_string(error) + "\n";
        return out;
    };
    EXPECT_EQ(foreign_binds(port), expect_all(EADDRINUSE));
    EXPECT_EQ(daemon.terminate(), 0);
    // Free again, the same attempts go through.
    EXPECT_EQ(foreign_binds(port), expect_all(0));
}

TEST(DaemonProcess, LeavesOnlyItsOwnSubmapAtStartAndStop) {
    struct Case {
        const char* name;
        std::vector<std::string> programs;
        std::optional<std::string> submap;
        std::vector<std::string> flags;
        std::vector<std::vector<std::string>> calls;
    };
    const std::string reset = R"(hl.dsp.submap("reset"))";
    // Start-up resets, then the engine's cancel at shutdown and the daemon's
    // own reset look again: neither finds one of ours.
    const Case cases[] = {
        {"own submap",
         {"hyprctl"},
         "kivo_recording",
         {},
         {{"submap"}, {"version"}, {"dispatch", reset}, {"submap"}, {"submap"}}},
        {"the user's submap", {"hyprctl"}, "my_map", {}, {{"submap"}, {"submap"}, {"submap"}}},
        {"headless", {"hyprctl"}, "kivo_recording", {"--headless"}, {}},
        {"no hyprctl", {}, std::nullopt, {}, {}},
    };
    for (const auto& c : cases) {
        test::TempHome home;
        test::StandIns desktop(c.programs, "");
        if (c.submap) desktop.submap(*c.submap);
        auto err = home.home() / "daemon.err";
        std::vector<std::string> args{"--port", "0"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        auto daemon = daemon_process(err, args);
        ASSERT_TRUE(wait_for([&] { return fs::exists(home.runtime_dir() / "port"); })) << c.name;
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.wait(), 0) << c.name;
        EXPECT_EQ(desktop.calls_of("hyprctl"), c.calls) << c.name;
        auto log = test::read_file(err);
        bool warned = log.find(R"("level":"WARN","fields":{"message":"startup_submap_recovery_failed"})") !=
                      std::string::npos;
        EXPECT_EQ(warned, c.programs.empty()) << c.name << "\n" << log;
    }
}

// Files a careless or hostile hand may leave as settings.json: nested far too
// deep for the recursive copies behind the reader, a FIFO nobody writes to,
// a (sparse) gigabyte. Each puts itself at `file` and says what the refusal reads.
struct HostileSettings {
    const char* name;
    std::function<void(const fs::path& file)> put;
    const char* refusal;
};

std::vector<HostileSettings> hostile_settings() {
    return {
        {"160,000 levels deep",
         [](const fs::path& file) {
             test::write_file(file, "{\"_deep\":" + std::string(160000, '[') + std::string(160000, ']') + "}");
         },
         "settings file is invalid"},
        {"FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "could not read settings"},
        {"1 GB",
         [](const fs::path& file) {
             test::write_file(file, "{}");
             ASSERT_EQ(::truncate(file.c_str(), 1L << 30), 0);
         },
         "settings file is larger than 4 MiB"},
    };
}

TEST(DaemonProcess, HostileSettingsEndTheStartWithTheirRefusal) {
    auto cases = hostile_settings();
    cases.push_back({"dangling link",
                     [](const fs::path& file) { fs::create_symlink(file.parent_path() / "elsewhere.json", file); },
                     "settings.json is a symbolic link to a missing file; restore its target or remove the link"});
    for (const auto& c : cases) {
        test::TempHome home;
        fs::create_directories(home.config_dir());
        c.put(home.config_dir() / "settings.json");
        auto r = test::run({KIVO_DAEMON_LAUNCHER, "--headless", "--port", "0"}, {.timeout_ms = 20000});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(r.err.find(std::string("Error: ") + c.refusal + "\n"), std::string::npos) << c.name << ": " << r.err;
        EXPECT_FALSE(fs::exists(home.runtime_dir() / "port")) << c.name;
    }
}

TEST(DaemonProcess, HostileSettingsOnAReloadKeepTheDaemonAndItsSettings) {
    test::TempHome home;
    auto err = home.home() / "daemon.err";
    auto socket = home.runtime_dir() / "kivo.sock";
    auto daemon = daemon_process(err, {"--headless", "--port", "0"});
    ASSERT_TRUE(wait_for([&] { return fs::exists(home.runtime_dir() / "port"); }));
    const auto reload = R"({"action":"reload-config","path":null,"session_id":null})" "\n";
    ASSERT_EQ(testing::exchange(socket, reload, false), "{\"ok\":true}\n");

    for (const auto& c : hostile_settings()) {
        // Put in place whole, as an editor's rename would.
        auto staged = home.config_dir() / "staged";
        c.put(staged);
        fs::rename(staged, home.config_dir() / "settings.json");
        // The reply carries the refusal; the status says what was kept.
        auto reply = testing::exchange(socket, reload, false);
        EXPECT_EQ(reply, dump_compact(Json{{"ok", false}, {"error", c.refusal}}) + "\n") << c.name;
        auto status = Json::parse(testing::exchange(socket, R"({"action":"status"})" "\n", false));
        EXPECT_EQ(status["config_error"],
                  std::string("Config edit not applied: ") + c.refusal + ". Keeping the last valid settings.")
            << c.name;
    }
    auto status = testing::exchange(socket, R"({"action":"status","path":null,"session_id":null})" "\n", false);
    EXPECT_NE(status.find(R"("phase":"idle")"), std::string::npos) << status;
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0) << test::read_file(err);
}

using kivo::test::LogCapture;

// The daemon on a runtime of the test, stopped through the options' stop event.
struct InProcessDaemon {
    explicit InProcessDaemon(RunOptions o) : options(std::move(o)) {
        options.port = 0;
        options.headless = true;
        stop = options.stop;
        result = std::async(std::launch::async, [this] {
            try {
                runtime.block_on(run(options));
                return std::string();
            } catch (const Error& e) {
                return e.message();
            }
        });
    }
    ~InProcessDaemon() {
        stop.set();
        if (result.valid()) result.wait();
    }
    std::string finish() {
        stop.set();
        return result.get();
    }

    rt::Runtime runtime{4};
    RunOptions options;
    rt::Event stop;
    std::future<std::string> result;
};

TEST(DaemonRun, AnEngineThatIgnoresShutdownIsAbortedAndTheEndIsUnexpected) {
    test::TempHome home;
    LogCapture logs;
    RunOptions options;
    options.shutdown_limit = 300ms;
    options.engine = [](App, EngineReceiver rx, bool) -> rt::Awaitable<void> {
        while (co_await rx.recv()) {
            // Takes every message and answers none, Shutdown included.
        }
    };
    InProcessDaemon daemon(options);
    ASSERT_TRUE(wait_for([&] { return logs.count("daemon_started") == 1; }));
    EXPECT_EQ(daemon.finish(), kStoppedUnexpectedly);
    auto events = logs.names();
    auto timed_out = std::find(events.begin(), events.end(), "shutdown_timed_out");
    auto stopped = std::find(events.begin(), events.end(), "daemon_stopped");
    ASSERT_NE(timed_out, events.end());
    EXPECT_LT(timed_out, stopped);
    EXPECT_FALSE(fs::exists(home.runtime_dir() / "kivo.sock"));
}

// The engine below cannot end when aborted: it waits for a blocking job,
// which runs to its end. The shutdown waits for it a bounded time only.
TEST(DaemonRun, AnEngineThatCannotEndDoesNotHoldUpTheShutdown) {
    test::TempHome home;
    LogCapture logs;
    auto release = std::make_shared<std::atomic<bool>>(false);
    RunOptions options;
    options.shutdown_limit = 200ms;
    options.task_end_limit = 200ms;
    options.engine = [release](App, EngineReceiver rx, bool) -> rt::Awaitable<void> {
        auto job = [release] {
            while (!*release) std::this_thread::sleep_for(1ms);
        };
        co_await rt::spawn_blocking(std::move(job));
    };
    std::string result;
    {
        InProcessDaemon daemon(options);
        ASSERT_TRUE(wait_for([&] { return logs.count("daemon_started") == 1; }));
        daemon.stop.set();
        bool ended = daemon.result.wait_for(10s) == std::future_status::ready;
        EXPECT_TRUE(ended);
        *release = true;
        result = daemon.result.get();
    }
    EXPECT_EQ(result, kStoppedUnexpectedly);
    EXPECT_EQ(logs.count("shutdown_timed_out"), 1);
    EXPECT_EQ(logs.count("daemon_stopped"), 1);
    EXPECT_FALSE(fs::exists(home.runtime_dir() / "kivo.sock"));
}

TEST(DaemonRun, TheStopEndsEveryChildTheServiceLeftRunning) {
    // A helper left to finish at its time-out (a hung wl-copy, say), with a
    // child of its own: neither outlives the daemon's clean stop.
    test::TempHome home;
    LogCapture logs;
    auto pids = home.home() / "pids";
    RunOptions options;
    options.engine = [pids](App, EngineReceiver rx, bool) -> rt::Awaitable<void> {
        desktop::RunOptions leave;
        leave.timeout = 10ms;
        leave.on_timeout = desktop::RunOptions::OnTimeout::Leave;
        // Written whole by a rename: the test reads it as soon as it exists.
        std::vector<std::string> argv{
            "sh", "-c", "sleep 60 & echo $$ $! >" + pids.string() + ".new && mv " + pids.string() + ".new " + pids.string() + "; wait"};
        auto left = desktop::run(std::move(argv), leave);
        (void)co_await std::move(left);
        while (auto message = co_await rx.recv()) {
            if (auto* shutdown = std::get_if<envelope::Shutdown>(&*message)) {
                shutdown->reply.send(std::monostate{});
                co_return;
            }
        }
    };
    InProcessDaemon daemon(options);
    ASSERT_TRUE(wait_for([&] { return logs.count("daemon_started") == 1 && fs::exists(pids); }));
    std::istringstream in(test::read_file(pids));
    pid_t shell = 0, sleeper = 0;
    in >> shell >> sleeper;
    ASSERT_GT(sleeper, 0);
    EXPECT_EQ(::kill(sleeper, 0), 0) << "still running before the stop";
    EXPECT_EQ(daemon.finish(), "");
    EXPECT_TRUE(wait_for([&] { return ::kill(sleeper, 0) != 0; }, 5s)) << "the helper's own child ended too";
    auto ended = logs.events("children_ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0]["fields"]["count"], 1);
    EXPECT_EQ(desktop::running_children(), 0u);
}

TEST(DaemonRun, AnEngineThatEndsByItselfEndsTheDaemon) {
    test::TempHome home;
    LogCapture logs;
    RunOptions options;
    options.engine = [](App, EngineReceiver, bool) -> rt::Awaitable<void> { co_return; };
    InProcessDaemon daemon(options);
    EXPECT_EQ(daemon.result.get(), kStoppedUnexpectedly);
    EXPECT_EQ(logs.count("session_actor_stopped"), 1);
    EXPECT_EQ(logs.count("daemon_stopped"), 1);
}

Status status_of(InProcessDaemon& d, const fs::path& socket) {
    auto reply = testing::exchange(socket, R"({"action":"status"})" "\n", false);
    auto j = Json::parse(reply);
    Status s;
    if (j["config_error"].is_string()) s.config_error = j["config_error"].get<std::string>();
    return s;
}

TEST(DaemonRun, SettingsEditsAreDebouncedIntoOneReloadAndBadEditsAreReported) {
    test::TempHome home;
    LogCapture logs;
    // A quiet period well beyond the 30 ms between edits, so that a writer
    // stalled on a loaded machine still lands inside one burst.
    RunOptions options;
    options.quiet_period = 750ms;
    InProcessDaemon daemon(options);
    ASSERT_TRUE(wait_for([&] { return logs.count("daemon_started") == 1; }));
    // The start-up reload finds the file unchanged: nothing to report. Keys
    // are never reloaded unasked.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(logs.count("settings_reloaded"), 0);
    EXPECT_EQ(logs.count("keys_reloaded"), 0);

    auto settings_file = home.config_dir() / "settings.json";
    auto canonical = test::read_file(settings_file);
    auto changed = Json::parse(canonical);
    changed["retention_limit"] = 7;
    for (int i = 0; i < 5; ++i) {
        config::atomic_private_write(settings_file, dump_pretty(changed));
        std::this_thread::sleep_for(30ms);
    }
    ASSERT_TRUE(wait_for([&] { return logs.count("settings_reloaded") == 1; }));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(logs.count("settings_reloaded"), 1);

    // The same bad file twice, a reload apart, is reported once.
    for (int i = 0; i < 2; ++i) {
        config::atomic_private_write(settings_file, "{");
        std::this_thread::sleep_for(2s);
    }
    ASSERT_TRUE(wait_for([&] { return logs.count("settings_reload_failed") >= 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(logs.count("settings_reload_failed"), 1);
    auto status = status_of(daemon, home.runtime_dir() / "kivo.sock");
    ASSERT_TRUE(status.config_error);
    EXPECT_EQ(*status.config_error,
              "Config edit not applied: settings file is invalid. Keeping the last valid settings.");

    // A good file clears the error; it is a change only against the settings in force.
    config::atomic_private_write(settings_file, canonical);
    ASSERT_TRUE(wait_for([&] { return logs.count("settings_reloaded") == 2; }));
    EXPECT_FALSE(status_of(daemon, home.runtime_dir() / "kivo.sock").config_error);
    EXPECT_EQ(daemon.finish(), "");
}

TEST(DaemonRun, NoKeyWatcherForDevNull) {
    test::TempHome home;
    test::ScopedEnv keys_file("KIVO_KEYS_FILE", "/dev/null");
    LogCapture logs;
    InProcessDaemon daemon(RunOptions{});
    ASSERT_TRUE(wait_for([&] { return logs.count("daemon_started") == 1; }));
    EXPECT_EQ(logs.count("keys_watcher_skipped"), 1);
    EXPECT_EQ(logs.count("keys_watcher_unavailable_manual_reload_required"), 0);
    EXPECT_EQ(daemon.finish(), "");
}

}  // namespace
}  // namespace kivo::daemon
