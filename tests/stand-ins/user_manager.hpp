#pragma once
// The user's service manager for a test: the compiled stand-in
// (systemd/systemd.cpp) on a private session bus, which this process and the
// programs it starts meanwhile reach as their user bus.

#include <chrono>
#include <filesystem>
#include <fstream>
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
    // DBUS_SESSION_BUS_ADDRESS names the private bus while this lives.
    explicit UserManager(const std::filesystem::path& state_dir)
        : state_(state_dir), address_env_("DBUS_SESSION_BUS_ADDRESS", bus_.address()) {
        const auto out = state_ / "systemd.out";
        manager_.emplace(std::vector<std::string>{std::string(KIVO_STAND_IN_BUILDS) + "/systemd", "--state",
                                                  state_.string()},
                         state_ / "systemd.err", out);
        if (!eventually([&] { return std::filesystem::exists(out) && read_file(out) == "ready\n"; }, std::chrono::seconds(20)))
            throw std::runtime_error("the service manager stand-in did not start: " + read_file(state_ / "systemd.err"));
    }
    UserManager(const UserManager&) = delete;
    UserManager& operator=(const UserManager&) = delete;

    const std::string& address() const { return bus_.address(); }
    const PrivateBus& bus() const { return bus_; }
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
    std::filesystem::path state_;
    PrivateBus bus_;
    ScopedEnv address_env_;
    std::optional<BackgroundProcess> manager_;
};

}  // namespace kivo::test
