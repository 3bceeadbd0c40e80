#pragma once
// Shared by the desktop tests: a runtime to await the operations on, and a
// look at the children the test process left behind.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "runtime/runtime.hpp"
#include "support/test_runtime.hpp"

namespace kivo::desktop::testing {

inline runtime::Runtime& test_runtime() { return test::shared_runtime<4>(); }

template <class T>
T block_on(runtime::Awaitable<T> work) {
    return test_runtime().block_on(std::move(work));
}

// The message of the kivo::Error an awaited operation throws, or "(no error)".
template <class T>
std::string error_of(runtime::Awaitable<T> work) {
    return test::error_of(test_runtime(), std::move(work));
}

// Children of this process: still running, or exited and never reaped
// (zombies count too).
inline std::vector<pid_t> children() {
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (auto* entry = ::readdir(proc)) {
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: comm may hold spaces, so read after its ')'.
        auto close = line.rfind(')');
        if (close == std::string::npos || close + 4 >= line.size()) continue;
        long ppid = std::strtol(line.c_str() + close + 4, nullptr, 10);
        auto pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
        if (ppid == ::getpid()) out.push_back(pid);
    }
    ::closedir(proc);
    return out;
}

inline int child_processes() { return static_cast<int>(children().size()); }

// Children of this process running `program`: named by an argument of their
// command line, as a stand-in script is by the interpreter's.
inline int children_running(const std::string& program) {
    int n = 0;
    for (pid_t pid : children()) {
        std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
        for (std::string arg; std::getline(cmdline, arg, '\0');) {
            if (arg == program || arg.ends_with("/" + program)) {
                ++n;
                break;
            }
        }
    }
    return n;
}

// Ends the children a test left running on purpose, with their process groups.
inline void kill_child_groups() {
    for (pid_t pid : children()) ::kill(-pid, SIGKILL);
}

}  // namespace kivo::desktop::testing
