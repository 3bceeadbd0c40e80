#include "desktop/service_manager.hpp"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include <sdbus-c++/sdbus-c++.h>

#include "core/error.hpp"
#include "runtime/sync.hpp"

namespace kivo::desktop {

namespace {

constexpr auto kLimit = std::chrono::milliseconds(2000);
constexpr const char* kManager = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
// What the manager answers for a process that is gone (unit_pid_attachable).
constexpr const char* kProcessUnknown = "org.freedesktop.DBus.Error.UnixProcessIdUnknown";
constexpr const char* kTimeout = "org.freedesktop.DBus.Error.Timeout";
constexpr const char* kNoReply = "org.freedesktop.DBus.Error.NoReply";

using Property = sdbus::Struct<std::string, sdbus::Variant>;
using AuxiliaryUnit = sdbus::Struct<std::string, std::vector<Property>>;

// The one connection to the user bus, kept between calls.
struct UserBus {
    std::mutex mutex;
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IProxy> manager;
    std::string address;  // what the connection was opened for
};

// Never destroyed: a call may still run on the blocking pool when the
// program ends.
UserBus& user_bus() {
    static auto* bus = new UserBus;
    return *bus;
}

// Which bus the library opens as the user's (sd_bus_open_user): the
// session bus's address when set, else the socket in the runtime directory.
// Read on the calling task, as the environment is not for pool threads.
std::string user_bus_address() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS")) return address;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return std::string("runtime:") + (runtime ? runtime : "");
}

struct Request {
    std::string unit;
    std::string description;
    std::vector<pid_t> pids;
    std::string address;
};

// The call itself, on a pool thread. The error is its text for the log.
std::optional<Error> call_manager(const Request& request) {
    auto& bus = user_bus();
    std::lock_guard lock(bus.mutex);
    if (bus.connection && bus.address != request.address) {
        bus.manager.reset();
        bus.connection.reset();
    }
    try {
        if (!bus.connection) {
            bus.connection = sdbus::createSessionBusConnection();
            bus.manager = sdbus::createProxy(*bus.connection, kManager, kManagerPath);
            bus.address = request.address;
        }
    } catch (const sdbus::Error& e) {
        bus.connection.reset();
        return Error(e.getMessage()).wrap("could not reach the service manager");
    }
    std::vector<std::uint32_t> pids(request.pids.begin(), request.pids.end());
    std::vector<Property> properties{
        {"Description", sdbus::Variant(request.description)},
        {"CollectMode", sdbus::Variant(std::string("inactive-or-failed"))},
        {"PIDs", sdbus::Variant(pids)},
    };
    try {
        auto call = bus.manager->createMethodCall(kManagerInterface, "StartTransientUnit");
        call << request.unit << std::string("fail") << properties << std::vector<AuxiliaryUnit>{};
        auto reply = bus.manager->callMethod(call, kLimit);
        sdbus::ObjectPath job;
        reply >> job;
        return std::nullopt;
    } catch (const sdbus::Error& e) {
        // Whatever failed, the next call starts on a new connection: a
        // manager restarted or a broken socket must not stay broken.
        bus.manager.reset();
        bus.connection.reset();
        if (e.getName() == kProcessUnknown) return Error("process gone");
        if (e.getName() == kTimeout || e.getName() == kNoReply) return Error("service manager timed out");
        return Error(e.getMessage().empty() ? e.getName() : e.getMessage());
    }
}

// Hands a finished call's outcome to the task that waits for it.
struct Outcome {
    std::mutex mutex;
    std::optional<Error> error;
    runtime::Event done;
};

}  // namespace

runtime::Awaitable<void> start_user_scope(std::string unit, std::string description, std::vector<pid_t> pids) {
    const auto deadline = runtime::Clock::now() + kLimit;
    auto outcome = std::make_shared<Outcome>();
    Request request{std::move(unit), std::move(description), std::move(pids), user_bus_address()};
    // On the pool and not awaited there: a bus that does not answer holds up
    // its thread, never the caller past the limit.
    auto job = [outcome, request = std::move(request)] {
        auto error = call_manager(request);
        {
            std::lock_guard lock(outcome->mutex);
            outcome->error = std::move(error);
        }
        outcome->done.set();
    };
    runtime::post_blocking(co_await runtime::asio::this_coro::executor, std::move(job));
    if (!co_await outcome->done.wait_until(deadline)) throw Error("service manager timed out");
    std::lock_guard lock(outcome->mutex);
    if (outcome->error) throw *outcome->error;
}

}  // namespace kivo::desktop
