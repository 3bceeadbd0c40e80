#include "desktop/user_bus.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include <systemd/sd-bus.h>

namespace kivo::desktop {

namespace {

constexpr const char* kManager = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";

// What is left until `deadline`, in microseconds; 0 when it has passed.
std::uint64_t remaining_usec(BusDeadline deadline) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<std::uint64_t>(left.count()) : 0;
}

[[noreturn]] void fail(const char* what, int r) {
    throw BusError(std::string(what) + ": " + std::strerror(-r), -r);
}

void check(const char* what, int r) {
    if (r < 0) fail(what, r);
}

struct Message {
    sd_bus_message* m = nullptr;
    Message() = default;
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    ~Message() { sd_bus_message_unref(m); }
};

struct CallError {
    sd_bus_error e{nullptr, nullptr, 0};
    CallError() = default;
    CallError(const CallError&) = delete;
    CallError& operator=(const CallError&) = delete;
    ~CallError() { sd_bus_error_free(&e); }
};

// Sends `call` and returns the object path of its reply.
std::string call_for_path(sd_bus* bus, sd_bus_message* call, BusDeadline deadline) {
    const auto usec = remaining_usec(deadline);
    if (usec == 0) throw BusError("timed out", ETIMEDOUT);
    CallError error;
    Message reply;
    int r = sd_bus_call(bus, call, usec, &error.e, &reply.m);
    if (r < 0) {
        // sd-bus names its own failures too (from their errno: System.Error.*,
        // Timeout, NoReply, Disconnected): only what the peer sent counts as
        // its answer, and no answer maps to these.
        std::string name = error.e.name ? error.e.name : "";
        bool own = name.empty() || name.starts_with("System.Error.") ||
                   name == "org.freedesktop.DBus.Error.Timeout" || name == "org.freedesktop.DBus.Error.NoReply" ||
                   name == "org.freedesktop.DBus.Error.Disconnected";
        switch (-r) {
            case ECONNRESET:
            case ENOTCONN:
            case EPIPE:
            case ECONNABORTED:
            case ESHUTDOWN:
            case ETIMEDOUT:
                own = true;
                break;
            default:
                break;
        }
        if (own) fail("call failed", r);
        throw BusError(error.e.message && *error.e.message ? error.e.message : name, -r, name);
    }
    const char* path = nullptr;
    check("unexpected reply", sd_bus_message_read(reply.m, "o", &path));
    return path ? path : "";
}

}  // namespace

UserBus::UserBus(const std::string& address, BusDeadline deadline) {
    check("could not create a bus connection", sd_bus_new(&bus_));
    try {
        check("invalid address", sd_bus_set_address(bus_, address.c_str()));
        check("could not set up the connection", sd_bus_set_bus_client(bus_, 1));
        // Calls sd-bus makes on its own (AddMatch) are bounded too.
        check("could not set up the connection", sd_bus_set_method_call_timeout(bus_, 2'000'000));
        check("could not connect", sd_bus_start(bus_));
        // sd-bus would wait for the handshake inside the first call, bounded
        // by its own authentication time-out only: it is driven here instead.
        for (;;) {
            int ready = sd_bus_is_ready(bus_);
            check("connection failed", ready);
            if (ready > 0) break;
            wait(deadline, "connection failed");
        }
        // Asked for before any call: the bus then forwards the manager's
        // signals that answer a call, which come after the call's reply.
        // Defined here, where it may reach the members it fills in.
        auto on_job_removed = [](sd_bus_message* message, void* self, sd_bus_error*) -> int {
            std::uint32_t id = 0;
            const char* job = nullptr;
            const char* unit = nullptr;
            const char* result = nullptr;
            auto* bus = static_cast<UserBus*>(self);
            if (sd_bus_message_read(message, "uoss", &id, &job, &unit, &result) >= 0 && job && result &&
                bus->awaited_ == job)
                bus->result_ = result;
            return 0;
        };
        check("could not watch jobs",
              sd_bus_match_signal_async(bus_, &jobs_, nullptr, kManagerPath, kManagerInterface, "JobRemoved",
                                        on_job_removed, nullptr, this));
    } catch (...) {
        sd_bus_slot_unref(jobs_);
        sd_bus_close_unref(bus_);
        throw;
    }
}

UserBus::~UserBus() {
    sd_bus_slot_unref(jobs_);
    sd_bus_close_unref(bus_);
}

// Processes what came in, or waits for more until the deadline.
void UserBus::wait(BusDeadline deadline, const char* what) {
    int r = sd_bus_process(bus_, nullptr);
    check(what, r);
    if (r > 0) return;
    const auto usec = remaining_usec(deadline);
    if (usec == 0) throw BusError("timed out", ETIMEDOUT);
    r = sd_bus_wait(bus_, usec);
    if (r < 0 && r != -EINTR) fail(what, r);
}

std::string UserBus::start_transient_unit(const std::string& unit, const std::string& mode,
                                          const std::vector<UnitProperty>& properties, BusDeadline deadline) {
    Message call;
    check("could not build the call", sd_bus_message_new_method_call(bus_, &call.m, kManager, kManagerPath,
                                                                     kManagerInterface, "StartTransientUnit"));
    check("could not build the call", sd_bus_message_append(call.m, "ss", unit.c_str(), mode.c_str()));
    check("could not build the call", sd_bus_message_open_container(call.m, 'a', "(sv)"));
    for (const auto& property : properties) {
        check("could not build the call", sd_bus_message_open_container(call.m, 'r', "sv"));
        check("could not build the call", sd_bus_message_append(call.m, "s", property.name.c_str()));
        if (const auto* text = std::get_if<std::string>(&property.value)) {
            check("could not build the call", sd_bus_message_append(call.m, "v", "s", text->c_str()));
        } else {
            const auto& numbers = std::get<std::vector<std::uint32_t>>(property.value);
            check("could not build the call", sd_bus_message_open_container(call.m, 'v', "au"));
            check("could not build the call", sd_bus_message_append_array(call.m, 'u', numbers.data(),
                                                                          numbers.size() * sizeof(std::uint32_t)));
            check("could not build the call", sd_bus_message_close_container(call.m));
        }
        check("could not build the call", sd_bus_message_close_container(call.m));
    }
    check("could not build the call", sd_bus_message_close_container(call.m));
    check("could not build the call", sd_bus_message_append(call.m, "a(sa(sv))", 0));
    return call_for_path(bus_, call.m, deadline);
}

std::string UserBus::stop_unit(const std::string& unit, const std::string& mode, BusDeadline deadline) {
    Message call;
    check("could not build the call",
          sd_bus_message_new_method_call(bus_, &call.m, kManager, kManagerPath, kManagerInterface, "StopUnit"));
    check("could not build the call", sd_bus_message_append(call.m, "ss", unit.c_str(), mode.c_str()));
    return call_for_path(bus_, call.m, deadline);
}

std::string UserBus::wait_job_removed(const std::string& job, BusDeadline deadline) {
    // The signal is dispatched only here, after the call's reply gave the
    // job's path, so that no other job's end is kept.
    awaited_ = job;
    result_.reset();
    struct Forget {
        UserBus& bus;
        ~Forget() { bus.awaited_.clear(); }
    } forget{*this};
    while (!result_) wait(deadline, "connection failed");
    return *result_;
}

}  // namespace kivo::desktop
