// Stand-in for the user's service manager (systemd --user) on a session bus:
// it owns org.freedesktop.systemd1 on the bus that DBUS_SESSION_BUS_ADDRESS
// names and answers org.freedesktop.systemd1.Manager.StartTransientUnit for
// scopes, and StopUnit, as the manager does, and nothing else. Run it through
// test::UserManager (user_manager.hpp), which starts a private dbus-daemon
// for it.
//
// Usage: systemd --state DIR. It prints "ready" on standard output once it
// owns its name. In DIR it keeps `systemd.units` (the units it started, one
// a line), `systemd.loaded` (the units loaded now, each "<unit> <state>"
// with the state "start-queued" until its job ran, then "running"; rewritten
// at each change) and reads, at each call, the fixtures
//   systemd.until   a path: the answer comes once that file exists (at most
//                   30 s), as from a manager slow to answer
//   systemd.cgroup  a control group directory: the manager's own act is
//                   carried out there, each process written to
//                   <dir>/<unit>/cgroup.procs (which the kernel moves it to)
//   systemd.job_delay_ms  a number: a job runs that long after the call was
//                   answered (default 0: at the next turn of the loop)
//   systemd.linger  present: a scope whose processes have all ended by the
//                   time its job runs starts anyway ("done") and stays
//                   loaded, running and empty, until StopUnit (the manager
//                   missed that its control group emptied, as systemd 252
//                   can when the last process ends while it is moved)
// With KIVO_STANDIN_LOG set, each call is logged as the script stand-ins log
// theirs (lib.sh): the program `systemd`, then the method, the unit, the job
// mode and each property as Name=value (an array's entries joined by spaces).
//
// What it refuses, and with which error, is ported from the manager's source
// (systemd v255):
// - src/core/dbus-manager.c, method_start_transient_unit: a job mode that
//   job_mode_from_string does not know (InvalidArgs "Job mode %s is
//   invalid.");
// - transient_unit_from_message: a name unit_name_to_type cannot read
//   (InvalidArgs "Invalid unit name or type."), a type other than scope
//   (of the transient types only scopes are stood in for), a unit that is not
//   pristine (org.freedesktop.systemd1.UnitExists "Unit %s already exists.");
// - src/core/dbus-unit.c, bus_unit_set_properties: a property neither the
//   unit nor the scope takes (PropertyReadOnly "Cannot set property %s, or
//   unknown property."); bus_unit_set_transient_property: Description,
//   CollectMode (collect_mode_from_string: inactive, inactive-or-failed),
//   Slice, AddRef;
// - src/core/dbus-scope.c, bus_scope_set_transient_property: PIDs, each
//   entry through src/core/unit.c unit_pid_attachable (InvalidArgs "Process
//   identifier %d is not valid.", "Process %d is a manager process,
//   refusing."; UnixProcessIdUnknown "Process with ID %d does not exist."),
//   0 standing for the caller's own process;
// - src/core/scope.c, scope_verify: a scope without processes ("Scope has no
//   PIDs. Refusing.").
// - method_stop_unit (dbus-manager.c) through bus_get_unit_by_name: a unit
//   not loaded (org.freedesktop.systemd1.NoSuchUnit "Unit %s not loaded.").
// What the manager does after answering, also ported:
// - the call is answered with the job's path before the job runs
//   (bus_unit_queue_job_one queues it; the run queue is dispatched later);
// - scope_start -> scope_enter_running: the processes still running are
//   moved; none -> the start fails (JobRemoved result "failed") and the unit
//   is dead (failed); otherwise "done" and the scope runs;
// - a failed or inactive unit with CollectMode inactive-or-failed is
//   collected (unit_may_gc): its name is free again;
// - scope_notify_cgroup_empty_event: a running scope whose processes have
//   all ended becomes inactive and is collected (see systemd.linger);
// - a stop job (scope_stop) signals the scope's processes (SIGTERM) and ends
//   "done"; the unit is collected;
// - dbus-job.c, bus_job_send_removed_signal -> bus_foreach_bus: JobRemoved
//   (u id, o job, s unit, s result) goes out on the bus as a broadcast when
//   a client subscribed or the job's requester is tracked, which the caller
//   of StartTransientUnit and StopUnit always is (bus_unit_queue_job_one).
// A property of another type than the manager reads fails its read
// (InvalidArgs "Invalid argument"). Auxiliary units are not stood in for.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

namespace {

namespace fs = std::filesystem;
using Property = sdbus::Struct<std::string, sdbus::Variant>;
using AuxiliaryUnit = sdbus::Struct<std::string, std::vector<Property>>;

constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* kReadOnly = "org.freedesktop.DBus.Error.PropertyReadOnly";
constexpr const char* kPidUnknown = "org.freedesktop.DBus.Error.UnixProcessIdUnknown";
constexpr const char* kUnitExists = "org.freedesktop.systemd1.UnitExists";
constexpr const char* kNoSuchUnit = "org.freedesktop.systemd1.NoSuchUnit";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";

// The job modes of job_mode_from_string (src/core/job.c, job_mode_table).
const std::set<std::string> kJobModes = {"fail",   "replace",          "replace-irreversibly", "isolate",
                                         "flush",  "ignore-dependencies", "ignore-requirements", "triggering",
                                         "restart-dependencies"};

[[noreturn]] void refuse(const char* name, const std::string& message) { throw sdbus::Error(name, message); }

// unit_name_is_valid (src/basic/unit-name.c) for a plain name: at most 255
// characters of [A-Za-z0-9:_.\-] and a known suffix after the last dot.
std::string unit_type(const std::string& name) {
    static const std::set<std::string> types = {"service", "socket", "target", "device", "mount",  "automount",
                                                "swap",    "timer",  "path",   "slice",  "scope"};
    if (name.empty() || name.size() > 255) return {};
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != ':' && c != '_' && c != '.' && c != '-' && c != '\\')
            return {};
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    auto type = name.substr(dot + 1);
    return types.contains(type) ? type : std::string();
}

std::string escaped(const std::string& field) {
    std::string out;
    for (char c : field) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

// A process counts as running until it is a zombie: a zombie has left its
// control group already.
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

using Clock = std::chrono::steady_clock;

class Manager {
public:
    // `removed` sends JobRemoved.
    using Removed = std::function<void(std::uint32_t, const std::string&, const std::string&, const std::string&)>;

    Manager(fs::path state, Removed removed) : state_(std::move(state)), removed_(std::move(removed)) {
        if (const char* log = std::getenv("KIVO_STANDIN_LOG")) log_ = log;
        save();
    }

    sdbus::ObjectPath start_transient_unit(const std::string& name, const std::string& mode,
                                           const std::vector<Property>& properties,
                                           const std::vector<AuxiliaryUnit>& auxiliary,
                                           const std::function<pid_t()>& caller) {
        log("StartTransientUnit", name, mode, properties);
        wait_for_until();
        if (!kJobModes.contains(mode)) refuse(kInvalidArgs, "Job mode " + mode + " is invalid.");
        auto type = unit_type(name);
        if (type.empty()) refuse(kInvalidArgs, "Invalid unit name or type.");
        if (type != "scope")
            refuse(kInvalidArgs, "Unit type " + type + " does not support transient units (not in the stand-in).");
        if (units_.contains(name)) refuse(kUnitExists, "Unit " + name + " already exists.");
        std::vector<pid_t> pids;
        bool have_pids = false;
        for (const auto& property : properties) {
            const auto& key = std::get<0>(property);
            const auto& value = std::get<1>(property);
            auto type_is = [&value](const char* signature) {
                if (value.peekValueType() != signature) refuse(kInvalidArgs, "Invalid argument");
            };
            if (key == "Description" || key == "Slice") {
                type_is("s");
            } else if (key == "AddRef") {
                type_is("b");
            } else if (key == "CollectMode") {
                type_is("s");
                auto collect = value.get<std::string>();
                if (collect != "inactive" && collect != "inactive-or-failed")
                    refuse(kInvalidArgs, "Invalid collect mode: " + collect);
            } else if (key == "PIDs") {
                type_is("au");
                have_pids = true;
                for (auto upid : value.get<std::vector<std::uint32_t>>()) {
                    pid_t pid = upid == 0 ? caller() : static_cast<pid_t>(upid);
                    attachable(pid);
                    pids.push_back(pid);
                }
            } else {
                refuse(kReadOnly, "Cannot set property " + key + ", or unknown property.");
            }
        }
        if (!auxiliary.empty()) refuse(kInvalidArgs, "auxiliary units (not in the stand-in)");
        if (!have_pids || pids.empty()) refuse(kInvalidArgs, "Scope has no PIDs. Refusing.");

        std::ofstream(state_ / "systemd.units", std::ios::app) << name << '\n';
        units_[name] = Unit{"start-queued", pids, false};
        save();
        return queue(name, true);
    }

    sdbus::ObjectPath stop_unit(const std::string& name, const std::string& mode) {
        log("StopUnit", name, mode, {});
        if (!units_.contains(name)) refuse(kNoSuchUnit, "Unit " + name + " not loaded.");
        if (!kJobModes.contains(mode)) refuse(kInvalidArgs, "Job mode " + mode + " is invalid.");
        return queue(name, false);
    }

    // Runs the jobs that are due and notices scopes that emptied; returns
    // how long the loop may sleep.
    std::chrono::milliseconds turn() {
        const auto now = Clock::now();
        auto wait = std::chrono::milliseconds(10);
        for (auto job = jobs_.begin(); job != jobs_.end();) {
            if (job->due > now) {
                ++job;
                continue;
            }
            Job done = *job;
            job = jobs_.erase(job);
            run(done);
        }
        bool changed = false;
        for (auto unit = units_.begin(); unit != units_.end();) {
            bool any = false;
            for (pid_t pid : unit->second.pids) any = any || running(pid);
            if (unit->second.state == "running" && !any && !unit->second.missed_empty) {
                unit = units_.erase(unit);
                changed = true;
            } else {
                ++unit;
            }
        }
        if (changed) save();
        return wait;
    }

private:
    struct Unit {
        std::string state;
        std::vector<pid_t> pids;
        bool missed_empty = false;  // see systemd.linger
    };
    struct Job {
        std::uint32_t id;
        std::string unit;
        bool start;
        Clock::time_point due;
    };

    sdbus::ObjectPath queue(const std::string& name, bool start) {
        auto delay = std::chrono::milliseconds(0);
        if (auto fixed = fixture("systemd.job_delay_ms")) delay = std::chrono::milliseconds(std::stol(*fixed));
        jobs_.push_back(Job{++job_ids_, name, start, Clock::now() + delay});
        return sdbus::ObjectPath(job_path(job_ids_));
    }

    static std::string job_path(std::uint32_t id) { return "/org/freedesktop/systemd1/job/" + std::to_string(id); }

    void run(const Job& job) {
        auto found = units_.find(job.unit);
        std::string result = "done";
        if (found == units_.end()) {
            result = "canceled";
        } else if (job.start) {
            // scope_enter_running: the processes that still run are moved.
            std::size_t moved = 0;
            auto cgroup = fixture("systemd.cgroup");
            for (pid_t pid : found->second.pids) {
                if (!running(pid)) continue;
                if (cgroup) {
                    fs::path group = fs::path(*cgroup) / job.unit;
                    fs::create_directories(group);
                    std::ofstream procs(group / "cgroup.procs");
                    procs << pid << '\n';
                    procs.flush();
                    if (!procs) continue;
                }
                ++moved;
            }
            if (moved == 0 && std::ifstream(state_ / "systemd.linger")) {
                found->second.state = "running";
                found->second.missed_empty = true;
            } else if (moved == 0) {
                result = "failed";
                units_.erase(found);  // failed, and collected
            } else {
                found->second.state = "running";
            }
        } else {
            for (pid_t pid : found->second.pids)
                if (running(pid)) ::kill(pid, SIGTERM);
            units_.erase(found);
        }
        save();
        removed_(job.id, job_path(job.id), job.unit, result);
    }

    void save() const {
        std::string text;
        for (const auto& [name, unit] : units_) text += name + " " + unit.state + "\n";
        auto temporary = state_ / "systemd.loaded.new";
        std::ofstream(temporary) << text;
        fs::rename(temporary, state_ / "systemd.loaded");
    }

    // unit_pid_attachable (src/core/unit.c).
    static void attachable(pid_t pid) {
        if (pid <= 0) refuse(kInvalidArgs, "Process identifier " + std::to_string(pid) + " is not valid.");
        if (pid == 1 || pid == ::getpid())
            refuse(kInvalidArgs, "Process " + std::to_string(pid) + " is a manager process, refusing.");
        // pid_is_alive: a zombie is gone too.
        if (!running(pid))
            refuse(kPidUnknown, "Process with ID " + std::to_string(pid) + " does not exist.");
    }

    std::optional<std::string> fixture(const std::string& name) const {
        std::ifstream in(state_ / name);
        if (!in) return std::nullopt;
        std::string line;
        std::getline(in, line);
        return line;
    }

    void wait_for_until() const {
        auto until = fixture("systemd.until");
        if (!until) return;
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (!fs::exists(*until) && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    void log(const char* method, const std::string& name, const std::string& mode,
             const std::vector<Property>& properties) const {
        if (log_.empty()) return;
        auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        char time[32];
        std::snprintf(time, sizeof time, "%.6f", now);
        std::string line = std::string(time) + "\t\t\tsystemd\t" + method + "\t" + escaped(name) + "\t" +
                           escaped(mode);
        for (const auto& property : properties) {
            const auto& value = std::get<1>(property);
            std::string text;
            if (value.peekValueType() == "s") {
                text = value.get<std::string>();
            } else if (value.peekValueType() == "b") {
                text = value.get<bool>() ? "true" : "false";
            } else if (value.peekValueType() == "au") {
                for (auto pid : value.get<std::vector<std::uint32_t>>()) {
                    if (!text.empty()) text += ' ';
                    text += std::to_string(pid);
                }
            } else {
                text = "(" + value.peekValueType() + ")";
            }
            line += '\t';
            line += escaped(std::get<0>(property) + "=" + text);
        }
        // One write per line, as the script stand-ins do.
        std::ofstream(log_, std::ios::app) << line + "\n" << std::flush;
    }

    fs::path state_;
    Removed removed_;
    std::string log_;
    std::uint32_t job_ids_ = 0;
    std::map<std::string, Unit> units_;
    std::list<Job> jobs_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "--state") {
        std::cerr << "usage: systemd --state DIR\n";
        return 2;
    }
    auto connection = sdbus::createSessionBusConnection();
    auto object = sdbus::createObject(*connection, "/org/freedesktop/systemd1");
    auto* raw = object.get();
    object->registerSignal("JobRemoved")
        .onInterface(kManagerInterface)
        .withParameters<std::uint32_t, sdbus::ObjectPath, std::string, std::string>();
    Manager manager{fs::path(argv[2]), [raw](std::uint32_t id, const std::string& job, const std::string& unit,
                                             const std::string& result) {
                        raw->emitSignal("JobRemoved")
                            .onInterface(kManagerInterface)
                            .withArguments(id, sdbus::ObjectPath(job), unit, result);
                    }};
    object->registerMethod("StartTransientUnit")
        .onInterface(kManagerInterface)
        .withInputParamNames("name", "mode", "properties", "aux")
        .withOutputParamNames("job")
        .implementedAs([&manager, raw](const std::string& name, const std::string& mode,
                                       const std::vector<Property>& properties,
                                       const std::vector<AuxiliaryUnit>& auxiliary) {
            auto caller = [raw] { return raw->getCurrentlyProcessedMessage()->getCredsPid(); };
            return manager.start_transient_unit(name, mode, properties, auxiliary, caller);
        });
    object->registerMethod("StopUnit")
        .onInterface(kManagerInterface)
        .withInputParamNames("name", "mode")
        .withOutputParamNames("job")
        .implementedAs([&manager](const std::string& name, const std::string& mode) {
            return manager.stop_unit(name, mode);
        });
    object->finishRegistration();
    connection->requestName("org.freedesktop.systemd1");
    std::cout << "ready" << std::endl;
    // The manager's own loop: calls are answered as they come, and jobs run
    // between them, after their call's answer has gone out. It ends with the
    // bus.
    for (;;) {
        try {
            while (connection->processPendingRequest()) {
            }
        } catch (const sdbus::Error& e) {
            std::cerr << "the bus is gone: " << e.getMessage() << "\n";
            return 1;
        }
        auto sleep = manager.turn();
        auto poll_data = connection->getEventLoopPollData();
        pollfd fd{poll_data.fd, poll_data.events, 0};
        int timeout = poll_data.getPollTimeout();
        if (timeout < 0 || timeout > sleep.count()) timeout = static_cast<int>(sleep.count());
        ::poll(&fd, 1, timeout);
    }
}
