#pragma once
// The user's service manager for a test: the compiled stand-in
// (systemd/systemd.cpp) on a private session bus, which this process and the
// programs it starts meanwhile reach as their user bus.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "stand-ins/private_bus.hpp"
#include "support/support.hpp"

namespace kivo::test {

class UserManager {
public:
    // The stand-in keeps its state and reads its fixtures in `state_dir` (a
    // StandIns state directory, so that its calls are logged with theirs).
    // DBUS_SESSION_BUS_ADDRESS names the private bus while this lives; its
    // socket is `bus` in `state_dir`, so that the bus keeps its address when
    // started again (restart_bus).
    explicit UserManager(const std::filesystem::path& state_dir)
        : state_(state_dir),
          bus_(std::in_place, state_dir / "bus"),
          // Without the bus's guid, as systemd's user bus address
          // (unix:path=$XDG_RUNTIME_DIR/bus): a client checks a guid it is
          // given, which a bus started again does not have.
          address_("unix:path=" + (state_dir / "bus").string()),
          address_env_("DBUS_SESSION_BUS_ADDRESS", address_) {
        start_manager();
    }
    UserManager(const UserManager&) = delete;
    UserManager& operator=(const UserManager&) = delete;

    const std::string& address() const { return address_; }
    const PrivateBus& bus() const { return *bus_; }
    // The bus daemon is killed (kill -9) and started again at the same
    // address, with the manager on it: what a client kept of the old one is
    // broken.
    void restart_bus() {
        manager_.reset();
        bus_->kill_now();
        bus_.reset();
        bus_.emplace(state_ / "bus");
        start_manager();
    }
    // The units loaded now, each with its state ("start-queued", "running").
    std::map<std::string, std::string> loaded() const {
        std::map<std::string, std::string> out;
        std::ifstream in(state_ / "systemd.loaded");
        for (std::string unit, state; in >> unit >> state;) out[unit] = state;
        return out;
    }
    // The units it started, in order.
    std::vector<std::string> units() const {
        std::vector<std::string> out;
        std::ifstream in(state_ / "systemd.units");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // The manager goes away (a stop of the user's session); the bus stays.
    void stop() { manager_.reset(); }

private:
    void start_manager() {
        const auto out = state_ / "systemd.out";
        std::filesystem::remove(out);
        manager_.emplace(std::vector<std::string>{std::string(KIVO_STAND_IN_BUILDS) + "/systemd", "--state",
                                                  state_.string()},
                         state_ / "systemd.err", out);
        if (!eventually([&] { return std::filesystem::exists(out) && read_file(out) == "ready\n"; }, std::chrono::seconds(20)))
            throw std::runtime_error("the service manager stand-in did not start: " + read_file(state_ / "systemd.err"));
    }

    std::filesystem::path state_;
    std::optional<PrivateBus> bus_;
    std::string address_;
    ScopedEnv address_env_;
    std::optional<BackgroundProcess> manager_;
};

}  // namespace kivo::test
