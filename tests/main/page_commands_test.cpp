#include "main/page_commands.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <tuple>
#include <variant>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "http/peer.hpp"
#include "stand-ins/stand_ins.hpp"
#include "support/http_client.hpp"
#include "support/stand_in_daemon.hpp"
#include "support/support.hpp"

namespace kivo::main {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Call = std::vector<std::string>;

const std::string kDismissLine = "{\"action\":\"dismiss\",\"path\":null,\"session_id\":null}\n";
const std::string kNotRunning = "Kivo is not running. Start it with systemctl --user start kivo";

// Why the fallback port cannot show that nothing listens there, or nullopt.
std::optional<std::string> fallback_port_taken() {
    if (http::listener_owner(kFallbackPort).uid) return "something listens on port 17843 here";
    return std::nullopt;
}

using test::StandInDaemon;

TEST(PortFile, LenientAndStrictReads) {
    test::TempDir dir;
    const auto file = dir.path() / "port";
    struct Case {
        std::optional<std::string> content;  // nullopt: no file
        std::uint16_t lenient;
        std::variant<std::uint16_t, std::string> strict;
    };
    const Case cases[] = {
        {"40123", 40123, std::uint16_t{40123}},
        {" 40123\n", 40123, std::uint16_t{40123}},
        {"+8080", 8080, std::uint16_t{8080}},
        {"0", 0, std::uint16_t{0}},
        {"65535", 65535, std::uint16_t{65535}},
        {"65536", 17843, std::string("number too large to fit in target type")},
        {"abc", 17843, std::string("invalid digit found in string")},
        {"-1", 17843, std::string("invalid digit found in string")},
        {"80 80", 17843, std::string("invalid digit found in string")},
        {"", 17843, std::string("cannot parse integer from empty string")},
        {"\n", 17843, std::string("cannot parse integer from empty string")},
        {std::nullopt, 17843, std::string(std::strerror(ENOENT))},
    };
    for (const auto& c : cases) {
        fs::remove(file);
        if (c.content) test::write_file(file, *c.content);
        const std::string label = c.content.value_or("<missing>");
        EXPECT_EQ(read_port_lenient(file), c.lenient) << label;
        if (auto* port = std::get_if<std::uint16_t>(&c.strict)) {
            EXPECT_EQ(read_port_strict(file), *port) << label;
        } else {
            try {
                read_port_strict(file);
                ADD_FAILURE() << label;
            } catch (const Error& e) {
                EXPECT_EQ(e.message(), std::get<std::string>(c.strict)) << label;
            }
        }
    }
}

// A home with discovered private directories, a stand-in desktop and a
// stand-in daemon socket.
class PageCommandTest : public ::testing::Test {
protected:
    PageCommandTest() : paths(config::Paths::discover()) {
        // Hyprland that does not answer: the setup page returns as soon as its
        // launcher has succeeded, so these tests never wait for a window.
        desktop.fixture("hyprctl.clients.status", "1");
    }

    void settings(std::string_view json) { test::write_file(paths.config_dir / "settings.json", json); }
    void port(std::string_view text) { test::write_file(paths.runtime_dir / "port", text); }
    // The port our stand-in for the daemon's web server listens on.
    std::string served() const { return std::to_string(server.second); }

    // The address the page command asked the launcher to open.
    std::string opened() const {
        desktop.wait_for_calls("omarchy", 1, 10s);
        auto calls = desktop.calls_of("omarchy");
        if (calls.size() != 1 || calls[0].size() != 3) return "<" + std::to_string(calls.size()) + " launches>";
        return calls[0][2];
    }
    void run(PageKind kind) { run_page_command(kind, paths, timings()); }
    static webapp::OpenTimings timings() {
        webapp::OpenTimings t;
        t.poll_interval = 10ms;
        t.float_keep = 0ms;  // no keeper outliving the test
        return t;
    }

    test::TempHome home;
    config::Paths paths;
    test::StandIns desktop;
    StandInDaemon daemon{paths.runtime_dir / "kivo.sock"};
    std::pair<UniqueFd, std::uint16_t> server = test::listen_loopback();
};

TEST_F(PageCommandTest, UnfinishedSetupRedirectsFivePagesToOnboarding) {
    port(served());
    for (auto kind : {PageKind::Settings, PageKind::History, PageKind::Feedback, PageKind::Actions,
                      PageKind::Dictionary}) {
        desktop.remove_fixture("calls.log");
        run(kind);
        EXPECT_EQ(opened(), "http://127.0.0.1:" + served() + "/onboarding") << page_route(kind).page;
    }
    // Each redirect dismissed the overlay once, with exactly the request line.
    EXPECT_EQ(daemon.requests(), std::vector<std::string>(5, kDismissLine));
}

TEST_F(PageCommandTest, RedirectUsesTheLenientPortRead) {
    if (auto why = fallback_port_taken()) GTEST_SKIP() << *why;
    // Not the strict read's "invalid digit found in string": the port is 17843.
    port("not a port");
    EXPECT_EQ(test::message_of([&] { run(PageKind::Dictionary); }), kNotRunning);
    EXPECT_TRUE(desktop.calls().empty());
}

TEST_F(PageCommandTest, PagesThatNeverRedirect) {
    port(served());
    run(PageKind::ActionConversation);
    EXPECT_EQ(opened(), "http://127.0.0.1:" + served() + "/action-conversation");
    desktop.remove_fixture("calls.log");
    run(PageKind::Onboarding);
    EXPECT_EQ(opened(), "http://127.0.0.1:" + served() + "/onboarding");
    EXPECT_EQ(daemon.requests(), std::vector<std::string>{kDismissLine});  // onboarding only
}

TEST_F(PageCommandTest, FinishedOrDismissedSetupOpensTheOwnPage) {
    struct Case {
        const char* settings;
        PageKind kind;
        std::string port;
        std::string page;
        bool dismisses;
    };
    const Case cases[] = {
        {R"({"onboarding_completed": true})", PageKind::History, served() + "\n", "/history", true},
        {R"({"onboarding_completed": true})", PageKind::Settings, served(), "/", true},
        {R"({"onboarding_dismissed": true})", PageKind::Feedback, "+" + served(), "/feedback", true},
        {R"({"onboarding_completed": true, "onboarding_dismissed": true})", PageKind::Actions, served(),
         "/execution", false},
        {R"({"onboarding_dismissed": true})", PageKind::Dictionary, served(), "/dictionary", false},
    };
    for (const auto& c : cases) {
        settings(c.settings);
        port(c.port);
        desktop.remove_fixture("calls.log");
        auto before = daemon.requests().size();
        run(c.kind);
        EXPECT_EQ(opened(), "http://127.0.0.1:" + served() + c.page);
        EXPECT_EQ(daemon.requests().size(), before + (c.dismisses ? 1 : 0)) << c.page;
    }
}

// A lenient page without a usable port file looks at 17843, where nothing
// of ours listens: it opens nothing, as when no daemon runs.
TEST_F(PageCommandTest, LenientPagesFallBackTo17843AndFindNothingThere) {
    if (auto why = fallback_port_taken()) GTEST_SKIP() << *why;
    settings(R"({"onboarding_completed": true})");
    for (const char* text : {"abc", "70000", ""}) {
        port(text);
        for (auto kind : {PageKind::Settings, PageKind::History, PageKind::Feedback, PageKind::Onboarding}) {
            try {
                run(kind);
                ADD_FAILURE() << page_route(kind).page << " with " << text;
            } catch (const Error& e) {
                EXPECT_EQ(e.message(), kNotRunning);
                EXPECT_EQ(e.causes(), std::vector<std::string>{"nothing listens on 127.0.0.1:17843"});
            }
        }
    }
    EXPECT_TRUE(desktop.calls().empty());
    EXPECT_TRUE(daemon.requests().empty());
}

TEST_F(PageCommandTest, StrictPagesFailWithoutAUsablePortFile) {
    settings(R"({"onboarding_completed": true})");
    for (auto kind : {PageKind::Actions, PageKind::ActionConversation, PageKind::Dictionary}) {
        fs::remove(paths.runtime_dir / "port");
        try {
            run(kind);
            ADD_FAILURE() << page_route(kind).page;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), std::strerror(ENOENT));
        }
        port("abc");
        try {
            run(kind);
            ADD_FAILURE() << page_route(kind).page;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "invalid digit found in string");
        }
    }
    EXPECT_TRUE(desktop.calls().empty());
    EXPECT_TRUE(daemon.requests().empty());
}

TEST_F(PageCommandTest, InvalidSettingsStopRedirectingPagesOnly) {
    settings("{ broken");
    for (auto kind : {PageKind::Settings, PageKind::History, PageKind::Actions}) {
        EXPECT_THROW(run(kind), Error);
    }
    EXPECT_TRUE(desktop.calls().empty());
    EXPECT_TRUE(daemon.requests().empty());

    port(served());
    run(PageKind::ActionConversation);
    EXPECT_EQ(opened(), "http://127.0.0.1:" + served() + "/action-conversation");
}

TEST_F(PageCommandTest, OpensOnlyAPortOurOwnAccountListensOn) {
    settings(R"({"onboarding_completed": true})");
    UniqueFd closed;
    std::uint16_t free_port = 0;
    std::tie(closed, free_port) = test::listen_loopback();
    closed.reset();
    std::optional<test::ForeignListener> theirs;
    if (!test::cannot_run_as_nobody()) theirs.emplace();
    struct Case {
        std::string name;
        std::uint16_t port;
        std::string error;  // empty: the page opens
    };
    std::vector<Case> cases = {
        {"our own server", server.second, ""},
        {"nothing listening", free_port, kNotRunning},
    };
    if (theirs)
        cases.push_back({"another account's server", theirs->port(),
                         "Port " + std::to_string(theirs->port()) +
                             " is held by another account and Kivo is not running; the page was not opened."});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto kind : {PageKind::Settings, PageKind::Onboarding, PageKind::Dictionary}) {
            port(std::to_string(c.port));
            desktop.remove_fixture("calls.log");
            auto dismissed = daemon.requests().size();
            if (c.error.empty()) {
                run(kind);
                EXPECT_EQ(opened(), "http://127.0.0.1:" + std::to_string(c.port) + std::string(page_route(kind).page));
                continue;
            }
            EXPECT_EQ(test::message_of([&] { run(kind); }), c.error);
            EXPECT_TRUE(desktop.calls().empty());
            EXPECT_EQ(daemon.requests().size(), dismissed);
        }
    }
    if (!theirs) GTEST_SKIP() << *test::cannot_run_as_nobody() << " (another account's server not tried)";
}

// The page commands as the tray and users run them: the built executable
// against a stand-in daemon socket and a stand-in desktop.
class PageCommandRunTest : public ::testing::Test {
protected:
    PageCommandRunTest() : paths(config::Paths::discover()) {
        desktop.fixture("hyprctl.monitors.out",
                        R"([{"focused":true,"scale":1,"width":2560,"height":1440,"transform":0,)"
                        R"("reserved":[0,30,0,0],"x":0,"y":0}])");
        desktop.fixture("hyprctl.getoption.general:border_size.out", R"({"int":2})");
        // Launching the setup page makes its window appear.
        desktop.fixture("omarchy.launch.apply/hyprctl.clients.out",
                        "[\n{\"class\": \"chromium-127.0.0.1__onboarding-Default\", \"title\": \"Kivo · Welcome\", "
                        "\"address\": \"0x5a1\", \"floating\": false}\n]\n");
    }

    std::vector<Call> hyprctl_calls(const std::string& command) const {
        std::vector<Call> out;
        for (auto& c : desktop.calls_of("hyprctl"))
            if (!c.empty() && c[0] == command) out.push_back(c);
        return out;
    }

    // The stand-in for the daemon's web server, named by the port file.
    std::string serve() {
        test::write_file(paths.runtime_dir / "port", std::to_string(server.second));
        return std::to_string(server.second);
    }

    test::TempHome home;
    config::Paths paths;
    test::StandIns desktop;
    StandInDaemon daemon{paths.runtime_dir / "kivo.sock"};
    std::pair<UniqueFd, std::uint16_t> server = test::listen_loopback();
};

TEST_F(PageCommandRunTest, HistoryDuringFirstRunSetupDismissesOnceAndOpensTheSetupWindow) {
    auto port = serve();
    auto r = test::run_kivo({"history"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(daemon.requests(), std::vector<std::string>{kDismissLine});
    EXPECT_EQ(desktop.calls_of("omarchy"),
              (std::vector<Call>{{"launch", "webapp", "http://127.0.0.1:" + port + "/onboarding"}}));
    // The new setup window was made floating, placed and focused before the command returned.
    EXPECT_EQ(desktop.state("hyprctl.floating").substr(0, 6), "0x5a1\n");
    EXPECT_EQ(desktop.state("hyprctl.focused"), "0x5a1\n");
}

TEST_F(PageCommandRunTest, HistoryAfterSetupOpensAtTheDaemonsPortWithItsWindowRule) {
    test::write_file(paths.config_dir / "settings.json", R"({"onboarding_completed": true})");
    auto port = serve();
    auto r = test::run_kivo({"history"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(daemon.requests(), std::vector<std::string>{kDismissLine});
    ASSERT_TRUE(desktop.wait_for_calls("omarchy", 1));
    EXPECT_EQ(desktop.calls_of("omarchy")[0], (Call{"launch", "webapp", "http://127.0.0.1:" + port + "/history"}));
    EXPECT_EQ(hyprctl_calls("eval"),
              (std::vector<Call>{{"eval", "hl.window_rule({ name = \"kivo-history-float\", match = { class = "
                                          "\"^.+-127[.]0[.]0[.]1__history-.+$\" }, float = true, "
                                          "size = { 1280, 1286 }, move = { 640, 92 } })"}}));
}

// After a crash, or between a stop and a start, the port file may be missing
// or name a port nothing listens on: another account could take that port
// before the browser connects, so nothing is opened.
TEST_F(PageCommandRunTest, PagesWithoutARunningDaemonFailAsSocketCommandsDoAndOpenNothing) {
    test::write_file(paths.config_dir / "settings.json", R"({"onboarding_completed": true})");
    UniqueFd closed;
    std::uint16_t stale = 0;
    std::tie(closed, stale) = test::listen_loopback();
    closed.reset();
    std::vector<std::pair<std::optional<std::string>, std::uint16_t>> port_files = {{std::to_string(stale), stale}};
    if (!fallback_port_taken()) port_files.push_back({std::nullopt, kFallbackPort});
    for (const auto& [text, port] : port_files) {
        fs::remove(paths.runtime_dir / "port");
        if (text) test::write_file(paths.runtime_dir / "port", *text);
        for (const char* command : {"settings", "history", "feedback", "onboarding", "dictionary"}) {
            if (!text && std::string_view(command) == "dictionary") continue;  // the strict read fails first
            auto r = test::run_kivo({command});
            EXPECT_EQ(r.status, 1) << command;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "Error: " + kNotRunning + "\n\nCaused by:\n    nothing listens on 127.0.0.1:" +
                                 std::to_string(port) + "\n")
                << command;
        }
    }
    EXPECT_TRUE(desktop.calls().empty());
    EXPECT_TRUE(daemon.requests().empty());
}

TEST_F(PageCommandRunTest, OnboardingFloatsPlacesAndFocusesTheNewWindow) {
    serve();
    auto r = test::run_kivo({"onboarding"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto dispatches = hyprctl_calls("dispatch");
    ASSERT_GE(dispatches.size(), 4u);
    EXPECT_EQ(dispatches[0][1], "hl.dsp.window.float({ action = \"set\", window = \"address:0x5a1\" })");
    EXPECT_EQ(dispatches[1][1], "hl.dsp.window.resize({ x = 1280, y = 1286, relative = false, window = \"address:0x5a1\" })");
    EXPECT_EQ(dispatches[2][1], "hl.dsp.window.move({ x = 640, y = 92, relative = false, window = \"address:0x5a1\" })");
    EXPECT_EQ(dispatches.back(), (Call{"dispatch", "hl.dsp.focus({ window = \"address:0x5a1\" })"}));

    // A second call finds the setup window and focuses it instead of opening another.
    desktop.remove_fixture("calls.log");
    r = test::run_kivo({"onboarding"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(desktop.calls_of("omarchy").empty());
    EXPECT_EQ(hyprctl_calls("dispatch"), (std::vector<Call>{{"dispatch", "hl.dsp.focus({ window = \"address:0x5a1\" })"}}));
}

TEST_F(PageCommandRunTest, DictionaryWithoutDaemonPortFailsAndOpensNothing) {
    test::write_file(paths.config_dir / "settings.json", R"({"onboarding_completed": true})");
    auto r = test::run_kivo({"dictionary"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: " + std::string(std::strerror(ENOENT)) + "\n");
    EXPECT_TRUE(desktop.calls().empty());
    EXPECT_TRUE(daemon.requests().empty());
}

}  // namespace
}  // namespace kivo::main
