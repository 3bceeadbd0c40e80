#include "desktop/spare.hpp"

#include <poll.h>
#include <sched.h>  // CLONE_*
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/fd.hpp"
#include "desktop/process.hpp"

namespace kivo::desktop::spare {

namespace {

// The spare's stack and a zeroed block it gets as its thread pointer, so that
// nothing it runs can reach the thread that made it.
constexpr std::size_t kStackSize = 64 * 1024;
// A dictation runs up to six programs before its paste shortcut; a spare
// made to replace one used needs a tick of its own before it can take one.
constexpr std::size_t kKept = 6;

struct Spare {
    pid_t pid = -1;
    UniqueFd pidfd;      // readable once it has ended
    UniqueFd socket;     // our end
    UniqueFd spare_end;  // its end, ours to close once it has a table of its own
    void* memory = nullptr;
};

void release_memory(Spare& spare) {
    if (spare.memory) ::munmap(spare.memory, kStackSize);
    spare.memory = nullptr;
}

// Waits for a spare that has ended or is about to, and frees its stack.
// Whether it ended on its own (rather than by a signal).
bool bury(Spare& spare) {
    int raw = 0;
    pid_t r;
    while ((r = ::waitpid(spare.pid, &raw, 0)) < 0 && errno == EINTR) {
    }
    release_memory(spare);
    return r == spare.pid && WIFEXITED(raw);
}

struct Pool {
    std::mutex mutex;
    std::condition_variable wanted;
    std::deque<Spare> ready;
    bool started = false;
    bool broken = false;  // a spare could not set itself up: none are made again
};

Pool& pool() {
    // Never destroyed: the spares wait on their sockets until we exit.
    static auto* all = new Pool;
    return *all;
}

std::optional<Spare> make_spare() {
#if !defined(__x86_64__)
    return std::nullopt;  // the spare's code is written for x86-64 alone
#else
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
    Spare spare;
    spare.socket = UniqueFd(pair[0]);
    spare.spare_end = UniqueFd(pair[1]);
    void* memory = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return std::nullopt;
    spare.memory = memory;
    auto* base = static_cast<char*>(memory);
    void* tls = base;
    *static_cast<void**>(tls) = tls;  // %fs:0 names the block itself, as a thread pointer does
    void* stack_top = base + kStackSize;

    // It starts with every signal blocked, so none of our handlers can run
    // in it before it has set them to their defaults.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    long pid = detail::kivo_spare_clone(CLONE_VM | CLONE_FILES | CLONE_SETTLS | SIGCHLD, stack_top, tls,
                                        detail::spare_main,
                                        reinterpret_cast<void*>(static_cast<std::intptr_t>(pair[1])));
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) {
        release_memory(spare);
        return std::nullopt;
    }
    spare.pid = static_cast<pid_t>(pid);
    // Ours until we reap it, so the pid cannot name another process yet.
    spare.pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, spare.pid, 0)));
    if (!spare.pidfd) {
        ::kill(spare.pid, SIGKILL);
        bury(spare);
        return std::nullopt;
    }
    return spare;
#endif
}

// Keeps the pool full, on a thread of its own: a new process may take the
// processor from the thread that made it, and the thread that just handed a
// spare its program has a user waiting.
// The lock is not held while a spare is made: this thread may lose the
// processor to its new child, and a hand-out must not wait for it.
void keep_spares(Pool& all) {
    std::unique_lock lock(all.mutex);
    while (true) {
        all.wanted.wait(lock, [&] { return !all.broken && all.ready.size() < kKept; });
        lock.unlock();
        auto spare = make_spare();
        lock.lock();
        if (!spare) {
            // Out of processes or memory: try again at the next hand-out.
            all.wanted.wait(lock);
            continue;
        }
        all.ready.push_back(std::move(*spare));
    }
}

// Receives the spare's next message into `buffer`; 0 at end of file or once
// the spare has ended (while our copy of its end is open, its death alone
// does not end the stream), -1 on an error.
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

bool send_request(int fd, const Request& request) {
    const Request* pointer = &request;
    iovec iov{const_cast<Request**>(&pointer), sizeof pointer};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof request.fds)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof request.fds);
    std::memcpy(CMSG_DATA(cm), request.fds, sizeof request.fds);
    while (true) {
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(sizeof pointer)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

}  // namespace

std::optional<pid_t> launch(const Request& request) {
    auto& all = pool();
    Spare spare;
    {
        std::lock_guard lock(all.mutex);
        if (!all.started) {
            all.started = true;
            // Never joined: it waits for work as long as the program runs.
            std::thread([&all] { keep_spares(all); }).detach();
            return std::nullopt;
        }
        if (all.ready.empty()) {
            all.wanted.notify_one();
            return std::nullopt;
        }
        spare = std::move(all.ready.front());
        all.ready.pop_front();
    }
    auto replace = [&all] { all.wanted.notify_one(); };

    char ready = 0;
    bool usable = send_request(spare.socket.get(), request) && receive(spare, &ready, 1) == 1 && ready == 'r';
    if (!usable) {
        // It was killed, or could not set itself up (a kernel without
        // close_range's unshare) and left: it did not take the request.
        ::kill(spare.pid, SIGKILL);  // in case it is still there
        spare.spare_end.reset();
        spare.socket.reset();
        bool left = bury(spare);
        {
            std::lock_guard lock(all.mutex);
            if (left) all.broken = true;
        }
        replace();
        return std::nullopt;
    }
    // It has the request, and a table of its own: our copy of its end is the
    // last one here, and closing it lets a successful exec end the stream.
    spare.spare_end.reset();
    int code = 0;
    ssize_t n = receive(spare, &code, sizeof code);
    if (n == static_cast<ssize_t>(sizeof code)) {
        bury(spare);
        replace();
        throw SpawnError(std::strerror(code), code);
    }
    if (n < 0) {
        // Not knowing whether it still runs on its stack, end it before the
        // stack is freed; the caller starts the program the usual way.
        ::kill(spare.pid, SIGKILL);
        bury(spare);
        replace();
        return std::nullopt;
    }
    // It runs the program in memory of its own (or was killed on the way):
    // its stack is ours to free.
    release_memory(spare);
    pid_t pid = spare.pid;
    replace();
    return pid;
}

std::vector<pid_t> kept_spares() {
    auto& all = pool();
    std::lock_guard lock(all.mutex);
    std::vector<pid_t> pids;
    for (const auto& spare : all.ready) pids.push_back(spare.pid);
    return pids;
}

}  // namespace kivo::desktop::spare
