#pragma once
// A D-Bus session bus of the test's own (dbus-daemon), for what talks D-Bus:
// the tray and its hosts, and the user's service manager (user_manager.hpp).

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace kivo::test {

// What a session bus address may name that is no working bus: a Unix socket
// that listens and never accepts (the kernel completes a connection and
// nobody reads it, as with a bus daemon that hangs), or one that nobody
// listens on (a connection is refused).
class BrokenBusSocket {
public:
    BrokenBusSocket(const std::filesystem::path& path, bool listening) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        std::filesystem::remove(path);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error(std::string("broken bus socket: ") + std::strerror(errno));
        if (listening) {
            ::listen(fd_, 128);
        } else {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~BrokenBusSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    BrokenBusSocket(const BrokenBusSocket&) = delete;
    BrokenBusSocket& operator=(const BrokenBusSocket&) = delete;
    std::string address() const { return "unix:path=" + path_.string(); }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

// A dbus-daemon of our own, killed at the end: on a socket of its choice, or
// at `socket` (so that a bus started again there has the same address).
class PrivateBus {
public:
    explicit PrivateBus(const std::optional<std::filesystem::path>& socket = std::nullopt) {
        std::vector<std::string> argv{"dbus-daemon", "--session", "--fork", "--print-pid=1", "--print-address=1"};
        if (socket) {
            std::filesystem::remove(*socket);
            argv.push_back("--address=unix:path=" + socket->string());
        }
        auto r = run(argv, {.stdin_data = {}, .env = {}, .timeout_ms = 10000});
        std::istringstream out(r.out);
        std::string pid;
        std::getline(out, address_);
        std::getline(out, pid);
        if (r.status != 0 || address_.empty() || pid.empty()) throw std::runtime_error("dbus-daemon: " + r.err);
        pid_ = std::stoi(pid);
    }
    ~PrivateBus() {
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGTERM);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }
    pid_t pid() const { return pid_; }
    // SIGSTOP: the bus hangs (its socket still accepts); SIGCONT again.
    void pause() const { ::kill(pid_, SIGSTOP); }
    void resume() const { ::kill(pid_, SIGCONT); }
    // kill -9, and returns once it is gone (its parent is not this process).
    void kill_now() const {
        ::kill(pid_, SIGKILL);
        eventually([this] {
            std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
            std::string line;
            if (!std::getline(stat, line)) return true;
            auto close = line.rfind(')');
            return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
        });
    }

    // `gdbus call` on this bus (GLib's client, as most tray hosts use).
    std::string gdbus_call(std::vector<std::string> args) const {
        args.insert(args.begin(), {"gdbus", "call", "--address", address_});
        auto r = run(args, {.stdin_data = {}, .env = {}, .timeout_ms = 10000});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    bool has_owner(const std::string& name) const {
        return gdbus_call({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                           "org.freedesktop.DBus.NameHasOwner", name}) == "(true,)\n";
    }

private:
    std::string address_;
    pid_t pid_ = -1;
};

}  // namespace kivo::test
