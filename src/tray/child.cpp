#include "tray/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/fd.hpp"

extern char** environ;

namespace kivo::tray {

namespace {

// posix_spawn's attribute and file-action objects, released on every path.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawnattr_init(&attr_);
        posix_spawn_file_actions_init(&actions_);
        // The child starts from a clean signal state whatever this process
        // blocked or ignored (a test harness or a parent may ignore SIGPIPE).
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr_, &none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&defaults, sig);
        posix_spawnattr_setsigdefault(&attr_, &defaults);
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    void null_stream(int fd, int flags) { posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", flags, 0); }
    void dup_stream(int from, int fd) { posix_spawn_file_actions_adddup2(&actions_, from, fd); }

    // The child's pid, or nullopt when it could not be started.
    std::optional<pid_t> spawn(const std::string& executable, const std::vector<std::string>& args) {
        std::vector<std::string> owned;
        owned.reserve(args.size() + 1);
        owned.push_back(executable);
        owned.insert(owned.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : owned) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (::posix_spawn(&pid, executable.c_str(), &actions_, &attr_, argv.data(), environ) != 0) return std::nullopt;
        return pid;
    }

private:
    posix_spawnattr_t attr_;
    posix_spawn_file_actions_t actions_;
};

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

}  // namespace

void run_quietly(const std::string& executable, const std::vector<std::string>& args) {
    SpawnSetup setup;
    setup.null_stream(0, O_RDONLY);
    setup.null_stream(1, O_WRONLY);
    setup.null_stream(2, O_WRONLY);
    if (auto pid = setup.spawn(executable, args)) wait_for(*pid);
}

void start_quietly(std::string executable, std::vector<std::string> args) {
    try {
        std::thread([executable = std::move(executable), args = std::move(args)] {
            run_quietly(executable, args);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to wait with: the menu command is dropped like one that fails to start.
    }
}

std::optional<std::string> run_capturing(const std::string& executable, const std::vector<std::string>& args) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);

    SpawnSetup setup;
    setup.null_stream(0, O_RDONLY);
    setup.dup_stream(write_end.get(), 1);
    setup.null_stream(2, O_WRONLY);
    auto pid = setup.spawn(executable, args);
    write_end.reset();
    if (!pid) return std::nullopt;

    std::string output;
    char buffer[16384];
    bool read_failed = false;
    while (true) {
        ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
        if (n > 0) {
            output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            read_failed = true;
            break;
        }
    }
    read_end.reset();
    int status = wait_for(*pid);
    if (read_failed || status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return output;
}

}  // namespace kivo::tray
