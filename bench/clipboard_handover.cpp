// What handing a process to the user's service manager costs: one
// desktop::start_user_scope (StartTransientUnit over the daemon's kept bus
// connection) beside one run of systemd's `busctl --user call ...
// StartTransientUnit` with the same arguments, the way the hand-over went
// before. Both against the manager's stand-in (tests/stand-ins/systemd, given
// as the argument) on a session bus of the benchmark's own; the scope holds a
// `sleep` started for it. Prints the CPU time per call of this process
// (in-process) and of its reaped children (busctl), with the wall time.
//
// KIVO_BENCH_CALLS=<n> changes the number of timed calls per figure (default 50).

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/process.hpp"
#include "desktop/service_manager.hpp"
#include "runtime/runtime.hpp"

namespace {

using namespace kivo;

double cpu_ms(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

runtime::Awaitable<void> keep(std::string unit, pid_t pid) {
    std::vector<pid_t> pids{pid};
    co_await desktop::start_user_scope(std::move(unit), "Clipboard kept by Kivo", std::move(pids));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_clipboard_handover <build>/stand-ins/systemd\n");
        return 2;
    }
    const int calls = std::getenv("KIVO_BENCH_CALLS") ? std::atoi(std::getenv("KIVO_BENCH_CALLS")) : 50;
    desktop::RunOptions quick;
    quick.timeout = std::chrono::milliseconds(10000);
    auto bus = desktop::run_blocking({"dbus-daemon", "--session", "--fork", "--print-pid=1", "--print-address=1"}, quick);
    std::istringstream lines(bus.out);
    std::string address, bus_pid;
    std::getline(lines, address);
    std::getline(lines, bus_pid);
    if (!bus.success() || address.empty()) {
        std::fprintf(stderr, "dbus-daemon: %s\n", bus.err.c_str());
        return 1;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    char state[] = "/tmp/kivo-bench-handover-XXXXXX";
    if (!::mkdtemp(state)) return 1;
    auto manager = desktop::Child::spawn({argv[1], "--state", state}, {.stdout_mode = desktop::Child::Stream::Pipe});
    char ready[8] = {};
    (void)::read(manager.stdout_fd().get(), ready, sizeof ready - 1);
    auto sleeper = desktop::Child::spawn({"sleep", "600"}, {});

    runtime::Runtime rt(2);
    rt.block_on(keep("kivo-clipboard-warm.scope", sleeper.pid()));  // the connection opens
    double cpu = cpu_ms(RUSAGE_SELF), wall = now_ms();
    for (int i = 0; i < calls; ++i) rt.block_on(keep("kivo-clipboard-a" + std::to_string(i) + ".scope", sleeper.pid()));
    std::printf("in-process StartTransientUnit   CPU %7.3f ms   wall %7.3f ms   per call (n=%d)\n",
                (cpu_ms(RUSAGE_SELF) - cpu) / calls, (now_ms() - wall) / calls, calls);

    cpu = cpu_ms(RUSAGE_CHILDREN), wall = now_ms();
    for (int i = 0; i < calls; ++i) {
        auto r = desktop::run_blocking(
            {"busctl", "--user", "--quiet", "--timeout=2", "call", "org.freedesktop.systemd1",
             "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", "StartTransientUnit",
             "ssa(sv)a(sa(sv))", "kivo-clipboard-b" + std::to_string(i) + ".scope", "fail", "3", "Description", "s",
             "Clipboard kept by Kivo", "CollectMode", "s", "inactive-or-failed", "PIDs", "au", "1",
             std::to_string(sleeper.pid()), "0"},
            quick);
        if (!r.success()) {
            std::fprintf(stderr, "busctl: %s\n", r.err.c_str());
            break;
        }
    }
    std::printf("busctl StartTransientUnit       CPU %7.3f ms   wall %7.3f ms   per run (n=%d)\n",
                (cpu_ms(RUSAGE_CHILDREN) - cpu) / calls, (now_ms() - wall) / calls, calls);

    ::kill(sleeper.pid(), SIGKILL);
    ::kill(manager.pid(), SIGKILL);
    sleeper.wait();
    manager.wait();
    ::kill(std::atoi(bus_pid.c_str()), SIGTERM);
    return 0;
}
