#include "desktop/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

extern char** environ;

namespace kivo::desktop {

namespace {

ExitStatus decode_status(int raw) {
    ExitStatus s;
    if (WIFEXITED(raw)) {
        s.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        s.signal = WTERMSIG(raw);
    }
    return s;
}

std::vector<std::string> child_environment(const EnvOverrides& overrides) {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv = *e;
        auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    for (const auto& [name, value] : overrides) {
        if (value) env[name] = *value;
        else env.erase(name);
    }
    std::vector<std::string> out;
    out.reserve(env.size());
    for (auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

// Every child started and not yet reaped, and whether it leads a process
// group of its own. A pid stays here until the very waitpid that frees it,
// taken under the lock, so a signal sent under the lock never reaches a pid
// that was reused meanwhile.
struct Children {
    std::mutex mutex;
    std::map<pid_t, bool> running;
};

Children& children() {
    // Never destroyed: background reapers may still finish after exit begins.
    static auto* all = new Children;
    return *all;
}

// Reaps `pid` if it has ended, without blocking. Throws like waitpid.
std::optional<ExitStatus> reap_if_ended(pid_t pid) {
    auto& all = children();
    std::lock_guard lock(all.mutex);
    while (true) {
        int raw = 0;
        pid_t r = ::waitpid(pid, &raw, WNOHANG);
        if (r == 0) return std::nullopt;
        if (r == pid) {
            all.running.erase(pid);
            return decode_status(raw);
        }
        if (errno == EINTR) continue;
        throw system_error("could not wait for the child process", errno);
    }
}

// Blocks until `pid` has ended, leaving it to be reaped. False when waiting
// fails.
bool await_end(pid_t pid) {
    while (true) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// Owns the spawn attribute objects for one call.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

// Signals we may ignore or handle that every child gets at their defaults.
constexpr int kDefaultSignals[] = {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2};

// The descriptor limit children start with, when it is not simply ours.
struct ChildLimit {
    std::mutex mutex;
    std::optional<rlim_t> soft;
    std::string starter;
};

ChildLimit& child_limit() {
    static auto* limit = new ChildLimit;
    return *limit;
}

// The starter and the soft limit it must set, when a child started now would
// otherwise inherit another limit than the one asked for.
std::optional<std::pair<std::string, rlim_t>> limit_to_set() {
    auto& limit = child_limit();
    std::lock_guard lock(limit.mutex);
    if (!limit.soft) return std::nullopt;
    rlimit ours{};
    if (::getrlimit(RLIMIT_NOFILE, &ours) == 0 && ours.rlim_cur == *limit.soft) return std::nullopt;
    return std::pair{limit.starter, *limit.soft};
}

[[noreturn]] void spawn_failed(int err) { throw SpawnError(std::strerror(err), err); }

// The file posix_spawnp would run for `name`, or the error it would fail
// with: a program started through the starter is found before it starts.
std::string program_file(const std::string& name) {
    if (name.find('/') == std::string::npos) {
        const char* search = std::getenv("PATH");
        // posix_spawnp's own search path when PATH is unset.
        auto found = find_program(name, std::string(search ? search : "/bin:/usr/bin"));
        if (!found) spawn_failed(ENOENT);
        return found->string();
    }
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) spawn_failed(errno);
    if (!S_ISREG(st.st_mode) || ::access(name.c_str(), X_OK) != 0) spawn_failed(EACCES);
    return name;
}

// Moves `fd` above the standard streams. Started without them, this process
// gets 0-2 for its own pipes, and the child's dup2 onto one of them would
// overwrite an end still to be placed.
UniqueFd above_streams(UniqueFd fd) {
    if (fd.get() > 2) return fd;
    int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
        int err = errno;
        throw SpawnError(std::strerror(err), err);
    }
    return UniqueFd(moved);
}

// Asks for a pipe buffer of `bytes`, or the most the system allows an
// unprivileged process (/proc/sys/fs/pipe-max-size). A pipe that keeps its
// default size still works, only slower, so a refusal is not an error.
void grow_pipe(int fd, std::size_t bytes) {
    int size = static_cast<int>(std::min<std::size_t>(bytes, std::size_t{1} << 30));
    while (size > 65536 && ::fcntl(fd, F_SETPIPE_SZ, size) < 0 && errno == EPERM) size /= 2;
}

}  // namespace

std::string ExitStatus::text() const {
    if (signal != 0) {
        const char* abbrev = ::sigabbrev_np(signal);
        std::string out = "signal: " + std::to_string(signal);
        if (abbrev) out += std::string(" (SIG") + abbrev + ")";
        return out;
    }
    return "exit status: " + std::to_string(code);
}

Child Child::spawn(const std::vector<std::string>& argv, const Options& options) {
    if (argv.empty() || argv.front().empty()) throw SpawnError(std::strerror(ENOENT), ENOENT);

    SpawnSetup setup;
    Child child;
    UniqueFd child_ends[3];
    const Stream modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
    for (int target = 0; target < 3; ++target) {
        if (target == 0 && options.stdin_file >= 0) {
            // Above the streams, like a pipe's end (a copy, so the caller's stays theirs).
            int input = ::fcntl(options.stdin_file, F_DUPFD_CLOEXEC, 3);
            if (input < 0) spawn_failed(errno);
            child_ends[0] = UniqueFd(input);
            posix_spawn_file_actions_adddup2(&setup.actions, input, 0);
            continue;
        }
        if (modes[target] == Stream::Null) {
            posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY,
                                             0);
            continue;
        }
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            int err = errno;
            throw SpawnError(std::strerror(err), err);
        }
        // fds[0] reads, fds[1] writes; the child gets the end that suits its stream.
        UniqueFd read_end(fds[0]), write_end(fds[1]);
        read_end = above_streams(std::move(read_end));
        write_end = above_streams(std::move(write_end));
        if (target == 0) {
            child_ends[0] = std::move(read_end);
            child.stdin_ = std::move(write_end);
        } else {
            child_ends[target] = std::move(write_end);
            (target == 1 ? child.stdout_ : child.stderr_) = std::move(read_end);
        }
        if (target == 1 && options.stdout_pipe_size > 0) grow_pipe(child.stdout_.get(), options.stdout_pipe_size);
        posix_spawn_file_actions_adddup2(&setup.actions, child_ends[target].get(), target);
    }
    // Asio and Beast open sockets without close-on-exec: nothing of ours
    // beyond the streams reaches the child, marked or not.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&setup.attr, 0);
    }
    posix_spawnattr_setflags(&setup.attr, flags);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&setup.attr, &empty);
    // Dispositions we may have set to "ignore" would otherwise be inherited.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : kDefaultSignals) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);

    std::vector<std::string> env = child_environment(options.env);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // kivo-exec <soft limit> <program file> <argv...>, when the child needs a
    // limit of its own.
    std::vector<std::string> args;
    if (auto limit = limit_to_set()) {
        args = {limit->first, std::to_string(limit->second), program_file(argv.front())};
        args.insert(args.end(), argv.begin(), argv.end());
    } else {
        args = argv;
    }
    std::vector<char*> cargv;
    cargv.reserve(args.size() + 1);
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, cargv[0], &setup.actions, &setup.attr, cargv.data(), envp.data());
    if (rc != 0) spawn_failed(rc);
    {
        // Nobody can reap it before it is returned, so it is registered in time.
        auto& all = children();
        std::lock_guard lock(all.mutex);
        all.running.emplace(pid, options.new_process_group);
    }
    child.pid_ = pid;
    return child;
}

std::optional<ExitStatus> Child::try_wait() {
    if (!status_) status_ = reap_if_ended(pid_);
    return status_;
}

ExitStatus Child::wait() {
    if (status_) return *status_;
    if (!await_end(pid_)) throw system_error("could not wait for the child process", errno);
    status_ = reap_if_ended(pid_);
    if (!status_) throw Error("could not wait for the child process");
    return *status_;
}

void Child::reap_in_background() {
    if (status_ || pid_ <= 0) return;
    pid_t pid = pid_;
    std::thread([pid] {
        if (!await_end(pid)) return;
        try {
            (void)reap_if_ended(pid);
        } catch (const Error&) {
        }
    }).detach();
}

std::size_t end_all_children() {
    auto& all = children();
    std::lock_guard lock(all.mutex);
    for (const auto& [pid, own_group] : all.running) ::kill(own_group ? -pid : pid, SIGKILL);
    return all.running.size();
}

std::size_t running_children() {
    auto& all = children();
    std::lock_guard lock(all.mutex);
    return all.running.size();
}

namespace {

// Where the unified (v2) control group hierarchy is mounted, from our own
// mount table; empty when there is none.
std::string unified_hierarchy() {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string found;
    for (std::string line; std::getline(mounts, line);) {
        // id parent major:minor root mount-point options [optional...] - type source ...
        auto dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
        std::istringstream fields(line.substr(0, dash));
        std::string skip, point;
        fields >> skip >> skip >> skip >> skip >> point;
        if (!point.empty()) found = point;
    }
    return found;
}

}  // namespace

std::optional<std::filesystem::path> own_cgroup_procs() {
    static const std::string mount = unified_hierarchy();
    if (mount.empty()) return std::nullopt;
    std::ifstream self("/proc/self/cgroup");
    for (std::string line; std::getline(self, line);)
        if (line.starts_with("0::/"))
            return std::filesystem::path(mount) / std::filesystem::path(line.substr(4)) / "cgroup.procs";
    return std::nullopt;
}

bool process_running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (pid <= 0 || !std::getline(stat, line)) return false;
    // pid (comm) state ...: comm may hold spaces and parentheses.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    return line[close + 2] != 'Z' && line[close + 2] != 'X';
}

std::vector<pid_t> left_in_group(pid_t group) {
    auto procs = own_cgroup_procs();
    if (!procs) throw Error("no control group of our own to look in");
    std::ifstream in(*procs);
    if (!in) throw Error("could not read our control group");
    std::vector<pid_t> found;
    if (group <= 0) return found;
    for (long pid; in >> pid;) {
        // A process's group is asked of the kernel, not read from its files.
        if (::getpgid(static_cast<pid_t>(pid)) != group) continue;
        if (pid == group) return {};
        found.push_back(static_cast<pid_t>(pid));
    }
    return found;
}

UniqueFd input_file(std::string_view bytes) {
    UniqueFd file(::memfd_create("kivo-input", MFD_CLOEXEC));
    if (!file) throw Error(std::strerror(errno));
    while (!bytes.empty()) {
        ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error(std::strerror(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::lseek(file.get(), 0, SEEK_SET) != 0) throw Error(std::strerror(errno));
    return file;
}

bool set_child_descriptor_limit(std::optional<rlim_t> soft, std::filesystem::path starter) {
    if (soft && starter.empty()) {
        char self[4096];
        ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return false;
        starter = std::filesystem::path(std::string(self, static_cast<std::size_t>(n))).parent_path() / "kivo-exec";
    }
    if (soft && ::access(starter.c_str(), X_OK) != 0) return false;
    auto& limit = child_limit();
    std::lock_guard lock(limit.mutex);
    limit.soft = soft;
    limit.starter = soft ? starter.string() : std::string();
    return true;
}

std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  const std::optional<std::string>& path_value) {
    if (!path_value) return std::nullopt;
    std::string_view rest = *path_value;
    while (true) {
        auto colon = rest.find(':');
        std::string_view entry = rest.substr(0, colon);
        std::filesystem::path candidate = entry.empty() ? std::filesystem::path(name)
                                                        : std::filesystem::path(entry) / name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0)
            return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

}  // namespace kivo::desktop
