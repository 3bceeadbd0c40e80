#pragma once
// A client connection to the user's bus through sd-bus, for the few calls
// Kivo makes to the user's service manager. Every step, the connection's
// handshake included, ends by a deadline: sd-bus on its own waits up to 90 s
// for a bus that accepted the connection to authenticate it.
//
// Not thread-safe: one thread owns a connection.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error.hpp"

struct sd_bus;
struct sd_bus_slot;
struct sd_bus_message;

namespace kivo::desktop {

using BusDeadline = std::chrono::steady_clock::time_point;

// A failure of the bus or of the peer. `errnum` is the system error (positive)
// sd-bus reported; `name` the D-Bus error's name when the peer answered with
// one (empty otherwise), and the message its text.
class BusError : public Error {
public:
    BusError(std::string message, int errnum, std::string name = {})
        : Error(std::move(message)), errnum_(errnum), name_(std::move(name)) {}
    int errnum() const { return errnum_; }
    const std::string& name() const { return name_; }
    // The peer answered with an error (as opposed to the bus failing).
    bool answered() const { return !name_.empty(); }

protected:
    std::exception_ptr typed_copy() const override { return std::make_exception_ptr(*this); }

private:
    int errnum_;
    std::string name_;
};

// A property of a transient unit: a string ("s") or an array of 32-bit
// numbers ("au").
struct UnitProperty {
    std::string name;
    std::variant<std::string, std::vector<std::uint32_t>> value;
};

class UserBus {
public:
    // Connects to the bus at `address` (a D-Bus address) as a client and
    // waits until the bus has accepted us (authentication and Hello), at most
    // until `deadline`. Watches the manager's JobRemoved signals from then on.
    // Throws BusError: errnum ETIMEDOUT when the deadline passed.
    UserBus(const std::string& address, BusDeadline deadline);
    ~UserBus();
    UserBus(const UserBus&) = delete;
    UserBus& operator=(const UserBus&) = delete;

    // org.freedesktop.systemd1.Manager.StartTransientUnit, no auxiliary
    // units. Returns the job's object path.
    std::string start_transient_unit(const std::string& unit, const std::string& mode,
                                     const std::vector<UnitProperty>& properties, BusDeadline deadline);
    // org.freedesktop.systemd1.Manager.StopUnit. Returns the job's object path.
    std::string stop_unit(const std::string& unit, const std::string& mode, BusDeadline deadline);
    // The result of job `job` ("done", "failed", ...) once the manager has
    // announced its end (JobRemoved). Throws BusError (ETIMEDOUT) at the
    // deadline.
    std::string wait_job_removed(const std::string& job, BusDeadline deadline);

private:
    void wait(BusDeadline deadline, const char* what);

    ::sd_bus* bus_ = nullptr;
    ::sd_bus_slot* jobs_ = nullptr;
    std::string awaited_;                // the job wait_job_removed waits for
    std::optional<std::string> result_;  // its result, once announced
};

}  // namespace kivo::desktop
