// Stand-in for the user's service manager (systemd --user) on a session bus:
// it owns org.freedesktop.systemd1 on the bus that DBUS_SESSION_BUS_ADDRESS
// names and answers org.freedesktop.systemd1.Manager.StartTransientUnit for
// scopes, as the manager does, and nothing else. Run it through
// test::UserManager (user_manager.hpp), which starts a private dbus-daemon
// for it.
//
// Usage: systemd --state DIR. It prints "ready" on standard output once it
// owns its name. In DIR it keeps `systemd.units` (the units it started, one
// a line) and reads, at each call, the fixtures
//   systemd.until   a path: the answer comes once that file exists (at most
//                   30 s), as from a manager slow to answer
//   systemd.cgroup  a control group directory: the manager's own act is
//                   carried out there, each process written to
//                   <dir>/<unit>/cgroup.procs (which the kernel moves it to)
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
// A property of another type than the manager reads fails its read
// (InvalidArgs "Invalid argument"). Auxiliary units are not stood in for.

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

class Manager {
public:
    explicit Manager(fs::path state) : state_(std::move(state)) {
        if (const char* log = std::getenv("KIVO_STANDIN_LOG")) log_ = log;
    }

    sdbus::ObjectPath start_transient_unit(const std::string& name, const std::string& mode,
                                           const std::vector<Property>& properties,
                                           const std::vector<AuxiliaryUnit>& auxiliary,
                                           const std::function<pid_t()>& caller) {
        log(name, mode, properties);
        wait_for_until();
        if (!kJobModes.contains(mode)) refuse(kInvalidArgs, "Job mode " + mode + " is invalid.");
        auto type = unit_type(name);
        if (type.empty()) refuse(kInvalidArgs, "Invalid unit name or type.");
        if (type != "scope")
            refuse(kInvalidArgs, "Unit type " + type + " does not support transient units (not in the stand-in).");
        if (started().contains(name)) refuse(kUnitExists, "Unit " + name + " already exists.");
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
        if (auto cgroup = fixture("systemd.cgroup")) {
            fs::path group = fs::path(*cgroup) / name;
            fs::create_directories(group);
            for (pid_t pid : pids) {
                std::ofstream procs(group / "cgroup.procs");
                procs << pid << '\n';
                procs.flush();
                if (!procs) refuse("org.freedesktop.DBus.Error.Failed", "Failed to move process " + std::to_string(pid));
            }
        }
        return sdbus::ObjectPath("/org/freedesktop/systemd1/job/" + std::to_string(++jobs_));
    }

private:
    // unit_pid_attachable (src/core/unit.c).
    static void attachable(pid_t pid) {
        if (pid <= 0) refuse(kInvalidArgs, "Process identifier " + std::to_string(pid) + " is not valid.");
        if (pid == 1 || pid == ::getpid())
            refuse(kInvalidArgs, "Process " + std::to_string(pid) + " is a manager process, refusing.");
        if (::kill(pid, 0) != 0 && errno == ESRCH)
            refuse(kPidUnknown, "Process with ID " + std::to_string(pid) + " does not exist.");
    }

    std::set<std::string> started() const {
        std::set<std::string> out;
        std::ifstream in(state_ / "systemd.units");
        for (std::string line; std::getline(in, line);) out.insert(line);
        return out;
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
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(*until) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    void log(const std::string& name, const std::string& mode, const std::vector<Property>& properties) const {
        if (log_.empty()) return;
        auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        char time[32];
        std::snprintf(time, sizeof time, "%.6f", now);
        std::string line = std::string(time) + "\t\t\tsystemd\tStartTransientUnit\t" + escaped(name) + "\t" +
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
    std::string log_;
    unsigned jobs_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "--state") {
        std::cerr << "usage: systemd --state DIR\n";
        return 2;
    }
    Manager manager{fs::path(argv[2])};
    auto connection = sdbus::createSessionBusConnection();
    auto object = sdbus::createObject(*connection, "/org/freedesktop/systemd1");
    auto* raw = object.get();
    object->registerMethod("StartTransientUnit")
        .onInterface("org.freedesktop.systemd1.Manager")
        .withInputParamNames("name", "mode", "properties", "aux")
        .withOutputParamNames("job")
        .implementedAs([&manager, raw](const std::string& name, const std::string& mode,
                                       const std::vector<Property>& properties,
                                       const std::vector<AuxiliaryUnit>& auxiliary) {
            auto caller = [raw] { return raw->getCurrentlyProcessedMessage()->getCredsPid(); };
            return manager.start_transient_unit(name, mode, properties, auxiliary, caller);
        });
    object->finishRegistration();
    connection->requestName("org.freedesktop.systemd1");
    std::cout << "ready" << std::endl;
    connection->enterEventLoop();
    return 0;
}
