#include "desktop/service_manager.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "core/error.hpp"
#include "desktop/process.hpp"
#include "desktop/user_bus.hpp"
#include "runtime/sync.hpp"

namespace kivo::desktop {

namespace {

constexpr auto kLimit = std::chrono::milliseconds(2000);
// Stopping a scope whose processes are gone, after the bound of the hand-over.
constexpr auto kCleanupLimit = std::chrono::milliseconds(500);
// What the manager answers for a process that is gone (unit_pid_attachable).
constexpr const char* kProcessUnknown = "org.freedesktop.DBus.Error.UnixProcessIdUnknown";
constexpr const char* kNoSuchUnit = "org.freedesktop.systemd1.NoSuchUnit";
// What the bus answers when nothing owns the manager's name.
constexpr const char* kServiceUnknown = "org.freedesktop.DBus.Error.ServiceUnknown";
constexpr const char* kNameHasNoOwner = "org.freedesktop.DBus.Error.NameHasNoOwner";
// ... or when it failed to start the manager for the name (bus activation).
constexpr const char* kSpawnFailed = "org.freedesktop.DBus.Error.Spawn.";

// Whether sd-bus can read `address`: entries separated by ';', each a
// transport it knows followed by ':' (bus_parse_next_address). sd-bus skips
// the entries it does not know and then reports a refused connection, which
// would hide a mistyped address.
bool address_readable(std::string_view address) {
    static constexpr std::string_view kTransports[] = {"unix:", "tcp:", "unixexec:", "x-machine-unix:"};
    if (address.empty()) return false;
    while (!address.empty()) {
        auto end = address.find(';');
        auto entry = address.substr(0, end);
        bool known = false;
        for (auto transport : kTransports) known = known || entry.starts_with(transport);
        if (!entry.empty() && !known) return false;
        if (end == std::string_view::npos) break;
        address.remove_prefix(end + 1);
    }
    return true;
}

// Why the bus could not be used, for the log.
Error unreachable(const BusError& e) {
    std::string cause;
    switch (e.errnum()) {
        case EINVAL:
        case EPROTONOSUPPORT:
            cause = "the session bus address is not valid";
            break;
        case ENOENT:
        case ECONNREFUSED:
            cause = std::string("the session bus refused the connection (") + std::strerror(e.errnum()) + ")";
            break;
        case ETIMEDOUT:
            cause = "the session bus did not answer within 2 s";
            break;
        default:
            cause = "the session bus failed (" + e.message() + ")";
    }
    return Error("could not reach the service manager: " + cause);
}

// A kept connection that the bus dropped meanwhile (a bus daemon restarted
// or killed): worth one more try on a new connection.
bool stale(const BusError& e) {
    switch (e.errnum()) {
        case ECONNRESET:
        case EPIPE:
        case ENOTCONN:
        case ECONNABORTED:
        case ESHUTDOWN:
            return !e.answered();
        default:
            return false;
    }
}

struct Request {
    std::string unit;
    std::string description;
    std::vector<pid_t> pids;
    std::optional<std::string> address;
    BusDeadline deadline;
};

// Hands a finished hand-over's outcome to the task that waits for it.
struct Outcome {
    std::mutex mutex;
    std::optional<Error> error;
    runtime::Event done;
};

// The thread that talks to the user's manager, and the one connection it
// keeps. Never destroyed: a hand-over may still wait on a bus when the
// program ends, and nothing waits for it then.
class HandOvers {
public:
    // Starts the hand-over, or returns the event of the one still running.
    std::optional<runtime::Event> submit(Request request, std::shared_ptr<Outcome> outcome) {
        std::lock_guard lock(mutex_);
        if (idle_) return idle_;
        if (!thread_started_) {
            // A thread the system refuses is this hand-over's error.
            runtime::start_thread([this] { serve(); }).detach();
            thread_started_ = true;
        }
        idle_.emplace();
        next_.emplace(Job{std::move(request), std::move(outcome)});
        wake_.notify_one();
        return std::nullopt;
    }

private:
    struct Job {
        Request request;
        std::shared_ptr<Outcome> outcome;
    };

    [[noreturn]] void serve() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return next_.has_value(); });
                job = std::move(*next_);
                next_.reset();
            }
            std::optional<Error> error;
            try {
                error = hand_over(job.request);
            } catch (const std::exception& e) {
                // Nothing but a bus failure is expected here; whatever it
                // was, the thread goes on.
                bus_.reset();
                error = Error(e.what());
            }
            {
                std::lock_guard lock(job.outcome->mutex);
                job.outcome->error = std::move(error);
            }
            job.outcome->done.set();
            std::optional<runtime::Event> idle;
            {
                std::lock_guard lock(mutex_);
                idle = std::move(idle_);
                idle_.reset();
            }
            idle->set();
        }
    }

    // A connection to the bus at the request's address.
    UserBus& connect(const Request& request, bool& fresh) {
        if (bus_ && address_ != *request.address) bus_.reset();
        if (!bus_) {
            bus_.emplace(*request.address, request.deadline);
            address_ = *request.address;
            fresh = true;
        }
        return *bus_;
    }

    // Starts the scope; `reached` tells whether the bus took the connection.
    std::string start(const Request& request, bool& reached) {
        std::vector<std::uint32_t> pids(request.pids.begin(), request.pids.end());
        std::vector<UnitProperty> properties{
            {"Description", request.description},
            {"CollectMode", std::string("inactive-or-failed")},
            {"PIDs", pids},
        };
        for (int attempt = 0;; ++attempt) {
            bool fresh = false;
            reached = false;
            try {
                auto& bus = connect(request, fresh);
                reached = true;
                return bus.start_transient_unit(request.unit, "fail", properties, request.deadline);
            } catch (const BusError& e) {
                bus_.reset();
                if (attempt == 0 && !fresh && stale(e)) continue;
                throw;
            }
        }
    }

    std::optional<Error> hand_over(const Request& request) {
        if (!request.address)
            return Error("could not reach the service manager: no session bus address "
                         "(neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set)");
        if (!address_readable(*request.address))
            return Error("could not reach the service manager: the session bus address is not valid");
        std::string job;
        bool reached = false;
        try {
            job = start(request, reached);
        } catch (const BusError& e) {
            if (e.name() == kProcessUnknown) return Error("process gone");
            if (e.name() == kServiceUnknown || e.name() == kNameHasNoOwner || e.name().starts_with(kSpawnFailed))
                return Error("could not reach the service manager: none on the session bus (" + e.message() + ")");
            if (e.answered()) return Error("service manager refused the scope: " + e.message());
            if (e.errnum() == ETIMEDOUT && reached) return Error("service manager timed out");
            return unreachable(e);
        }
        std::string result;
        try {
            result = bus_->wait_job_removed(job, request.deadline);
        } catch (const BusError& e) {
            bus_.reset();
            if (e.errnum() == ETIMEDOUT) return Error("service manager timed out");
            return unreachable(e);
        }
        bool kept = false;
        for (pid_t pid : request.pids) kept = kept || process_running(pid);
        if (result == "done" && kept) return std::nullopt;
        // Nothing of ours runs in it, or it did not start: it must not stay
        // behind empty (a manager may miss that a scope's last process ended
        // right as it moved it).
        try {
            bus_->stop_unit(request.unit, "replace", request.deadline + kCleanupLimit);
        } catch (const BusError& e) {
            if (e.name() != kNoSuchUnit && !e.answered()) bus_.reset();
        }
        if (result == "done" || result == "failed") return Error("process gone");
        return Error("service manager ended the scope's start: " + result);
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool thread_started_ = false;
    std::optional<Job> next_;
    std::optional<runtime::Event> idle_;  // set while a hand-over runs
    // The thread's own.
    std::optional<UserBus> bus_;
    std::string address_;
};

HandOvers& hand_overs() {
    static auto* all = new HandOvers;
    return *all;
}

// sd-bus's escaping of a path in an address (bus_address_escape).
std::string address_escaped(const std::string& path) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : path) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr("_-/.", c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> user_bus_address(const char* session_address, const char* runtime_dir) {
    if (session_address) return std::string(session_address);
    if (runtime_dir) return "unix:path=" + address_escaped(runtime_dir) + "/bus";
    return std::nullopt;
}

runtime::Awaitable<void> start_user_scope(std::string unit, std::string description, std::vector<pid_t> pids) {
    auto outcome = std::make_shared<Outcome>();
    // Read on the calling task, as the environment is not for other threads.
    Request request{std::move(unit), std::move(description), std::move(pids),
                    user_bus_address(std::getenv("DBUS_SESSION_BUS_ADDRESS"), std::getenv("XDG_RUNTIME_DIR")), {}};
    // One at a time: a hand-over waits for the one before it, for as long
    // as its own bound, so that a bus that hangs holds one thread and
    // nothing else.
    const auto waited = runtime::Clock::now() + kLimit;
    for (;;) {
        request.deadline = runtime::Clock::now() + kLimit;
        auto running = hand_overs().submit(request, outcome);
        if (!running) break;
        if (!co_await running->wait_until(waited))
            throw Error("an earlier hand-over to the service manager is still running");
    }
    if (!co_await outcome->done.wait_until(request.deadline + kCleanupLimit))
        throw Error("service manager timed out");
    std::lock_guard lock(outcome->mutex);
    if (outcome->error) throw *outcome->error;
}

}  // namespace kivo::desktop
