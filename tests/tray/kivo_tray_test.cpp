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
#include "support/support.hpp"
#include "tray_bus.hpp"

extern char** environ;

namespace kivo::tray {
namespace {

namespace fs = std::filesystem;
using test::eventually;

// Answers `recent-dictations` with a fixed reply and every other request with
// {"ok":true}; keeps every request line.
class StandInDaemon {
public:
    StandInDaemon(const fs::path& socket_path, std::string recent_reply) : recent_reply_(std::move(recent_reply)) {
        fs::create_directories(socket_path.parent_path());
        ::chmod(socket_path.parent_path().c_str(), 0700);
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 16) != 0)
            throw std::runtime_error(std::string("stand-in daemon: ") + std::strerror(errno));
        thread_ = std::thread([this] { serve(); });
    }
    ~StandInDaemon() {
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }

    int count(const std::string& line) {
        std::lock_guard lock(mutex_);
        return static_cast<int>(std::count(requests_.begin(), requests_.end(), line));
    }
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string line;
            char c;
            while (line.size() < 8192) {
                pollfd r{client, POLLIN, 0};
                if (::poll(&r, 1, 2000) <= 0 || ::read(client, &c, 1) != 1 || c == '\n') break;
                line.push_back(c);
            }
            std::string reply =
                line.find("\"recent-dictations\"") != std::string::npos ? recent_reply_ : "{\"ok\":true}";
            reply += "\n";
            // The page commands' dismiss request does not wait for this reply.
            [[maybe_unused]] auto sent = ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(client);
            std::lock_guard lock(mutex_);
            requests_.push_back(line);
        }
    }

    std::string recent_reply_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

// The built `kivo tray`, started in the background with this environment.
class TrayProcess {
public:
    explicit TrayProcess(const fs::path& output_dir) : err_path_(output_dir / "tray.err") {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (output_dir / "tray.out").c_str(), O_WRONLY | O_CREAT, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT, 0600);
        std::string exe = test::kivo_exe(), sub = "tray";
        char* argv[] = {exe.data(), sub.data(), nullptr};
        int rc = ::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("could not start kivo tray");
    }
    ~TrayProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Sends SIGTERM and returns the exit status (128 + signal when killed).
    int terminate() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(std::exchange(pid_, -1), &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::string stderr_text() const { return test::read_file(err_path_); }

private:
    fs::path err_path_;
    pid_t pid_ = -1;
};

TEST(KivoTray, CopiesADictationThroughTheSocketOpensPagesAndEndsOnSigterm) {
    test::TempHome home;
    test::PrivateBus bus;
    test::ScopedEnv session_bus("DBUS_SESSION_BUS_ADDRESS", bus.address());
    test::StandIns desktop({"hyprctl", "omarchy"});
    desktop.fixture("omarchy.launch.status", "1");  // the page command ends as soon as it tried
    StandInDaemon daemon(home.runtime_dir() / "kivo.sock",
                         R"({"dictations":[{"id":"-x","preview":"hello\tthere"}],"ok":true})");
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
    EXPECT_TRUE(launch[2].starts_with("http://127.0.0.1:17843/")) << launch[2];

    EXPECT_EQ(tray.terminate(), 0);
    EXPECT_EQ(tray.stderr_text(), "");
    EXPECT_FALSE(bus.has_owner(name));
}

}  // namespace
}  // namespace kivo::tray
