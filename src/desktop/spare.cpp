#include "desktop/spare.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "core/fd.hpp"
#include "desktop/process.hpp"
#include "spare/request.hpp"


namespace kivo::desktop::spare {

namespace {

namespace protocol = kivo::spare;

// A dictation runs up to six programs before its paste shortcut; a spare
// started to replace one used needs a tick of its own before it can take one.
constexpr std::size_t kKept = 6;
// How long a run that must end with us waits for the next spare when none is
// ready: about what starting one takes on a busy machine, many times over.
constexpr auto kWaitForSpare = std::chrono::milliseconds(250);
// Spares used by a paste are replaced once it is over: this long after the
// last hand-out. A spare started in the middle of one would compete for the
// processor with the programs the user is waiting on. An empty pool is
// refilled at once.
constexpr auto kRefillAfter = std::chrono::milliseconds(150);

struct Spare {
    pid_t pid = -1;
    UniqueFd pidfd;   // readable once it has ended
    UniqueFd socket;  // our end
};

// Waits for a spare that has ended or is about to. Whether it ended on its
// own (rather than by a signal).
bool bury(const Spare& spare) {
    int raw = 0;
    pid_t r;
    while ((r = ::waitpid(spare.pid, &raw, 0)) < 0 && errno == EINTR) {
    }
    return r == spare.pid && WIFEXITED(raw);
}

struct Pool {
    std::mutex mutex;
    std::condition_variable wanted;   // to the keeper: make one
    std::condition_variable arrived;  // from the keeper: one is ready, or none will be
    std::deque<Spare> ready;
    std::chrono::steady_clock::time_point last_handout;
    std::filesystem::path program;
    bool started = false;
    // No spares: turned off, the program is missing, or a spare refused our
    // requests (one of another build).
    bool off = false;
};

Pool& pool() {
    // Never destroyed: the spares wait on their sockets until we exit.
    static auto* all = new Pool;
    return *all;
}

std::filesystem::path program_beside_us() {
    char buffer[4096];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    buffer[n] = '\0';
    return std::filesystem::path(buffer).parent_path() / "kivo-spare";
}

// Starts one spare. nullopt on failure; `missing` says whether the program
// itself could not be started (rather than the system being short of
// processes or memory).
std::optional<Spare> make_spare(const std::filesystem::path& program, bool& missing) {
    missing = false;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
    Spare spare;
    spare.socket = UniqueFd(pair[0]);
    UniqueFd its_end(pair[1]);

    // Its socket at a known descriptor first (whatever number ours has, even
    // one of 0-2 when we were started without them), then its streams, then
    // nothing else of ours.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, its_end.get(), protocol::kSocketFd);
    for (int target = 0; target < 3; ++target)
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, protocol::kSocketFd + 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // Named for what it is: `ps` and `pgrep -f` tell it from the daemon.
    std::string name = "kivo-spare";
    std::string parent = std::to_string(::getpid());
    char* argv[] = {name.data(), parent.data(), nullptr};
    // A spare needs no environment of its own (each request carries its
    // program's), and reading ours here would race a caller's setenv.
    char* no_environment[] = {nullptr};
    int rc = ::posix_spawn(&spare.pid, program.c_str(), &actions, &attr, argv, no_environment);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        missing = rc == ENOENT || rc == EACCES || rc == ENOEXEC || rc == ENOTDIR || rc == ELOOP;
        return std::nullopt;
    }
    // Ours until we reap it, so the pid cannot name another process yet.
    spare.pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, spare.pid, 0)));
    if (!spare.pidfd) {
        ::kill(spare.pid, SIGKILL);
        bury(spare);
        return std::nullopt;
    }
    return spare;
}

// Keeps the pool full, on a thread of its own that lives as long as we do: a
// new process may take the processor from the thread that started it, and
// the thread that just handed a spare its program has a user waiting. The
// spares' end-with-us signal also comes when this thread ends, not the process.
// The lock is not held while a spare is started, so a hand-out never waits for it.
void keep_spares(Pool& all) {
    std::unique_lock lock(all.mutex);
    while (true) {
        all.wanted.wait(lock, [&] { return all.off || all.ready.size() < kKept; });
        while (!all.off && !all.ready.empty() && std::chrono::steady_clock::now() < all.last_handout + kRefillAfter)
            all.wanted.wait_until(lock, all.last_handout + kRefillAfter);
        if (all.off) {
            all.arrived.notify_all();
            return;
        }
        lock.unlock();
        bool missing = false;
        auto spare = make_spare(all.program, missing);
        lock.lock();
        if (!spare) {
            if (missing) {
                all.off = true;
                continue;
            }
            // Out of processes or memory: try again at the next hand-out.
            all.wanted.wait(lock);
            continue;
        }
        all.ready.push_back(std::move(*spare));
        all.arrived.notify_all();
    }
}

// Receives the spare's next message into `buffer`; 0 at end of file or once
// the spare has ended, -1 on an error.
ssize_t receive(const Spare& spare, void* buffer, std::size_t size) {
    while (true) {
        ssize_t n = ::recv(spare.socket.get(), buffer, size, MSG_DONTWAIT);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        pollfd waits[2] = {{spare.socket.get(), POLLIN, 0}, {spare.pidfd.get(), POLLIN, 0}};
        int r = ::poll(waits, 2, -1);
        if (r < 0 && errno != EINTR) return -1;
        if (r > 0 && waits[0].revents == 0 && waits[1].revents != 0) {
            // Ended: what it wrote before is still to be read.
            n = ::recv(spare.socket.get(), buffer, size, MSG_DONTWAIT);
            return n > 0 ? n : 0;
        }
    }
}

bool send_request(int fd, const std::string& bytes, const int (&fds)[4]) {
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof fds);
    std::memcpy(CMSG_DATA(cm), fds, sizeof fds);
    while (true) {
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(bytes.size())) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

// The next ready spare, starting the keeper on the first call.
std::optional<Spare> take(Pool& all, bool wait) {
    std::unique_lock lock(all.mutex);
    if (!all.started) {
        all.started = true;
        const char* setting = std::getenv("KIVO_SPARES");
        if (setting && std::string_view(setting) == "0") all.off = true;
        if (all.program.empty()) all.program = program_beside_us();
        if (all.program.empty()) all.off = true;
        // Never joined: it waits for work as long as the program runs.
        if (!all.off) std::thread([&all] { keep_spares(all); }).detach();
    }
    if (all.off) return std::nullopt;
    if (all.ready.empty()) {
        all.wanted.notify_one();
        if (!wait || !all.arrived.wait_for(lock, kWaitForSpare, [&] { return all.off || !all.ready.empty(); }) ||
            all.off)
            return std::nullopt;
    }
    Spare spare = std::move(all.ready.front());
    all.ready.pop_front();
    all.last_handout = std::chrono::steady_clock::now();
    return spare;
}

}  // namespace

void set_program(std::filesystem::path program) {
    auto& all = pool();
    std::lock_guard lock(all.mutex);
    all.program = std::move(program);
}

std::optional<pid_t> launch(const Request& request) {
    const std::string bytes = protocol::encode({request.path, request.argv, request.env, request.new_process_group,
                                                request.end_with_us});
    if (bytes.size() > protocol::kMaxRequest) return std::nullopt;
    auto& all = pool();
    auto spare = take(all, request.end_with_us);
    if (!spare) return std::nullopt;
    auto replace = [&all] { all.wanted.notify_one(); };

    char taken = 0;
    bool usable = send_request(spare->socket.get(), bytes, request.fds) && receive(*spare, &taken, 1) == 1 &&
                  taken == protocol::kTaken;
    if (!usable) {
        // It was killed, or refused the request (a kivo-spare of another
        // build) and left: it did not take it.
        ::kill(spare->pid, SIGKILL);  // in case it is still there
        spare->socket.reset();
        if (bury(*spare)) {
            std::lock_guard lock(all.mutex);
            all.off = true;
        }
        replace();
        return std::nullopt;
    }
    int code = 0;
    ssize_t n = receive(*spare, &code, sizeof code);
    if (n == static_cast<ssize_t>(sizeof code)) {
        bury(*spare);
        replace();
        throw SpawnError(std::strerror(code), code);
    }
    if (n < 0) {
        // Not knowing whether it will still exec, end it; the caller starts
        // the program the usual way.
        ::kill(spare->pid, SIGKILL);
        bury(*spare);
        replace();
        return std::nullopt;
    }
    // It runs the program (or was killed on the way, which its status tells).
    replace();
    return spare->pid;
}

std::vector<pid_t> kept_spares() {
    auto& all = pool();
    std::lock_guard lock(all.mutex);
    std::vector<pid_t> pids;
    for (const auto& spare : all.ready) pids.push_back(spare.pid);
    return pids;
}

}  // namespace kivo::desktop::spare
