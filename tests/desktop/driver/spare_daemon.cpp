// A stand-in daemon for the spare tests, run as `kivo daemon <kivo-spare>
// <end>`: it keeps spares, runs a program from one, and starts a clipboard
// write whose wl-copy waits for its input, then prints "ready". <end> is
// "wait" (until it is killed) or "exit" (at once, without cleaning up).
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/clipboard.hpp"
#include "desktop/process.hpp"
#include "desktop/spare.hpp"
#include "runtime/runtime.hpp"

using namespace kivo;

namespace {

// Our children, and whether one of them runs wl-copy.
std::vector<pid_t> children(bool& wl_copy) {
    std::vector<pid_t> out;
    wl_copy = false;
    DIR* proc = ::opendir("/proc");
    while (auto* entry = proc ? ::readdir(proc) : nullptr) {
        const std::string dir = std::string("/proc/") + entry->d_name;
        std::ifstream stat(dir + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos || close + 4 >= line.size()) continue;
        if (std::strtol(line.c_str() + close + 4, nullptr, 10) != ::getpid()) continue;
        out.push_back(static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10)));
        std::ifstream comm(dir + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "wl-copy") wl_copy = true;
    }
    if (proc) ::closedir(proc);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    runtime::init_process();
    desktop::spare::set_program(argv[2]);
    const std::string end = argv[3];
    runtime::Runtime runtime(2);

    desktop::RunOptions options;
    options.from_spare = true;
    (void)desktop::run_blocking({"true"}, options);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (desktop::spare::kept_spares().size() < 6 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Counted before the run: the run takes one, and its replacement may
    // not be made yet when the line is written.
    const auto kept = desktop::spare::kept_spares().size();
    auto ran = desktop::run_blocking({"sh", "-c", "echo ran"}, options);
    std::printf("spares %zu, %s", kept, ran.out.c_str());

    desktop::ClipboardWrite write(runtime.executor(), desktop::kTextMime, false);
    bool wl_copy = false;
    std::vector<pid_t> started;
    // The spares the runs took are replaced a moment after them.
    while ((!wl_copy || desktop::spare::kept_spares().size() < 6) &&
           std::chrono::steady_clock::now() < deadline + std::chrono::seconds(5)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        started = children(wl_copy);
    }
    started = children(wl_copy);
    std::printf("children");
    for (pid_t pid : started) std::printf(" %d", static_cast<int>(pid));
    std::printf("\nwl-copy %s\nready\n", wl_copy ? "started" : "missing");
    std::fflush(stdout);
    if (end == "exit") ::_exit(0);
    while (true) ::pause();
}
