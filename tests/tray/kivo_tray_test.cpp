// `kivo tray` as the user runs it: the built executable on a private bus,
// refreshing from a stand-in daemon on the runtime directory's kivo.sock.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

#include "stand-ins/stand_ins.hpp"
#include "stand-ins/tray/status_notifier_watcher.hpp"
#include "support/http_client.hpp"
#include "support/stand_in_daemon.hpp"
#include "support/support.hpp"
#include "tray_bus.hpp"

extern char** environ;

namespace kivo::tray {
namespace {

namespace fs = std::filesystem;
using test::eventually;

// Answers `recent-dictations` with a fixed reply and every other request with
// {"ok":true}.
test::StandInDaemon::Responder answering_recent_dictations(std::string recent_reply) {
    return [recent_reply](const std::string& request) {
        test::StandInDaemon::Answer answer;
        if (request.find("\"recent-dictations\"") != std::string::npos) answer.text = recent_reply + "\n";
        return answer;
    };
}

// The built `kivo tray`, started in the background with this environment.
class TrayProcess {
public:
    explicit TrayProcess(const fs::path& output_dir)
        : err_path_(output_dir / "tray.err"), process_({test::kivo_exe(), "tray"}, err_path_, output_dir / "tray.out") {}

    // Sends SIGTERM and returns the exit status (128 + signal when killed).
    int terminate() { return process_.terminate(); }
    std::string stderr_text() const { return test::read_file(err_path_); }

private:
    fs::path err_path_;
    test::BackgroundProcess process_;
};

TEST(KivoTray, CopiesADictationThroughTheSocketOpensPagesAndEndsOnSigterm) {
    test::TempHome home;
    test::PrivateBus bus;
    test::ScopedEnv session_bus("DBUS_SESSION_BUS_ADDRESS", bus.address());
    test::StandIns desktop({"hyprctl", "omarchy"});
    desktop.fixture("omarchy.launch.status", "1");  // the page command ends as soon as it tried
    // The daemon's web server, which the page command finds listening.
    auto [web, web_port] = test::listen_loopback();
    test::write_file(home.runtime_dir() / "port", std::to_string(web_port));
    test::StandInDaemon daemon(home.runtime_dir() / "kivo.sock",
                               answering_recent_dictations(
                                   R"({"dictations":[{"id":"-x","preview":"hello\tthere"}],"ok":true})"));
    test::StandInWatcher watcher(bus.address());

    TrayProcess tray(home.home());
    auto registrations = watcher.wait_for(1);
    ASSERT_EQ(registrations.size(), 1u) << tray.stderr_text();
    const std::string name = registrations[0].service;
    test::MenuClient menu(bus.address(), name);
    ASSERT_TRUE(eventually([&] {
        return menu.rows().back() == test::MenuRow{"standard", "hello there", true};
    })) << ::testing::PrintToString(menu.rows());
    EXPECT_GE(daemon.count(R"({"action":"recent-dictations","path":null,"session_id":null})"), 1);

    menu.click("hello there");
    EXPECT_TRUE(eventually([&] {
        return daemon.count(R"({"action":"copy-dictation","path":null,"session_id":"-x"})") == 1;
    })) << ::testing::PrintToString(daemon.requests());

    menu.click("Settings\u2026");
    ASSERT_TRUE(desktop.wait_for_calls("omarchy", 1));
    auto launch = desktop.calls_of("omarchy").at(0);
    ASSERT_EQ(launch.size(), 3u);
    EXPECT_EQ(launch[0], "launch");
    EXPECT_EQ(launch[1], "webapp");
    EXPECT_TRUE(launch[2].starts_with("http://127.0.0.1:" + std::to_string(web_port) + "/")) << launch[2];

    EXPECT_EQ(tray.terminate(), 0);
    EXPECT_EQ(tray.stderr_text(), "");
    EXPECT_FALSE(bus.has_owner(name));
}

}  // namespace
}  // namespace kivo::tray
