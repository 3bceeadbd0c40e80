#include "desktop/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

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

int pidfd_for(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

void set_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Reads what is available into `sink` (at most `cap` bytes kept). Returns
// false at end of file or on a read error.
bool read_available(int fd, std::string& sink, std::size_t cap, bool& truncated) {
    char buf[16384];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            std::size_t room = sink.size() < cap ? cap - sink.size() : 0;
            std::size_t keep = std::min(room, static_cast<std::size_t>(n));
            sink.append(buf, keep);
            if (keep < static_cast<std::size_t>(n)) truncated = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

// Blocks SIGPIPE on this thread while it writes to a child's standard input,
// so a child that exits early costs an EPIPE instead of the process.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~SigpipeBlock() {
        if (!was_pending_) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                sigset_t set;
                sigemptyset(&set);
                sigaddset(&set, SIGPIPE);
                timespec zero{0, 0};
                ::sigtimedwait(&set, nullptr, &zero);
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }

private:
    sigset_t old_;
    bool was_pending_ = false;
};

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
        if (target == 0) {
            child_ends[0] = std::move(read_end);
            child.stdin_ = std::move(write_end);
        } else {
            child_ends[target] = std::move(write_end);
            (target == 1 ? child.stdout_ : child.stderr_) = std::move(read_end);
        }
        posix_spawn_file_actions_adddup2(&setup.actions, child_ends[target].get(), target);
    }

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
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);

    std::vector<std::string> env = child_environment(options.env);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    cargv.reserve(args.size() + 1);
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, cargv[0], &setup.actions, &setup.attr, cargv.data(), envp.data());
    if (rc != 0) throw SpawnError(std::strerror(rc), rc);
    child.pid_ = pid;
    return child;
}

std::optional<ExitStatus> Child::try_wait() {
    if (status_) return status_;
    while (true) {
        int raw = 0;
        pid_t r = ::waitpid(pid_, &raw, WNOHANG);
        if (r == 0) return std::nullopt;
        if (r == pid_) {
            status_ = decode_status(raw);
            return status_;
        }
        if (errno == EINTR) continue;
        throw system_error("could not wait for the child process", errno);
    }
}

ExitStatus Child::wait() {
    if (status_) return *status_;
    while (true) {
        int raw = 0;
        pid_t r = ::waitpid(pid_, &raw, 0);
        if (r == pid_) {
            status_ = decode_status(raw);
            return *status_;
        }
        if (errno == EINTR) continue;
        throw system_error("could not wait for the child process", errno);
    }
}

void Child::reap_in_background() {
    if (status_ || pid_ <= 0) return;
    pid_t pid = pid_;
    std::thread([pid] {
        int raw = 0;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    Child::Options spawn_options;
    spawn_options.stdin_mode = options.stdin_data ? Child::Stream::Pipe : Child::Stream::Null;
    spawn_options.stdout_mode = Child::Stream::Pipe;
    spawn_options.stderr_mode = options.capture_stderr ? Child::Stream::Pipe : Child::Stream::Null;
    spawn_options.env = options.env;
    Child child = Child::spawn(argv, spawn_options);

    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    RunResult result;
    UniqueFd pidfd(pidfd_for(child.pid()));
    int out_fd = child.stdout_fd().get();
    int err_fd = child.stderr_fd() ? child.stderr_fd().get() : -1;
    int in_fd = child.stdin_fd() ? child.stdin_fd().get() : -1;
    for (int fd : {out_fd, err_fd, in_fd})
        if (fd >= 0) set_nonblocking(fd);

    SigpipeBlock sigpipe_block;
    std::string_view input = options.stdin_data ? std::string_view(*options.stdin_data) : std::string_view();
    std::size_t written = 0;
    if (in_fd >= 0 && input.empty()) {
        child.stdin_fd().reset();
        in_fd = -1;
    }

    auto close_stream = [&](int& fd) {
        if (fd == out_fd && fd >= 0) child.stdout_fd().reset();
        else if (fd == err_fd && fd >= 0) child.stderr_fd().reset();
        else if (fd == in_fd && fd >= 0) child.stdin_fd().reset();
        fd = -1;
    };

    std::optional<ExitStatus> status;
    while (true) {
        status = child.try_wait();
        if (status) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;

        pollfd fds[4];
        int n = 0;
        if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        if (pidfd) fds[n++] = {pidfd.get(), POLLIN, 0};
        // Without a pidfd the child's end is noticed by polling.
        int wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, pidfd ? left.count() + 1 : 10));
        int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
        if (ready < 0 && errno != EINTR) break;
        for (int i = 0; i < n && ready > 0; ++i) {
            if (!fds[i].revents) continue;
            int fd = fds[i].fd;
            if (fd == in_fd) {
                ssize_t w = ::write(in_fd, input.data() + written, input.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) close_stream(in_fd);
            } else if (fd == out_fd) {
                if (!read_available(out_fd, result.out, options.output_cap, result.out_truncated))
                    close_stream(out_fd);
            } else if (fd == err_fd) {
                if (!read_available(err_fd, result.err, options.output_cap, result.err_truncated))
                    close_stream(err_fd);
            }
        }
    }

    if (!status) {
        result.timed_out = true;
        if (options.on_timeout == RunOptions::OnTimeout::Kill) {
            ::kill(spawn_options.new_process_group ? -child.pid() : child.pid(), SIGKILL);
            child.wait();
        } else {
            child.reap_in_background();
        }
    }
    // What the child wrote before it ended is in the pipes; a descendant that
    // still holds them open is not waited for.
    if (out_fd >= 0) read_available(out_fd, result.out, options.output_cap, result.out_truncated);
    if (err_fd >= 0) read_available(err_fd, result.err, options.output_cap, result.err_truncated);
    if (status) result.status = *status;
    return result;
}

}  // namespace kivo::desktop
