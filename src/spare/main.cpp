// kivo-spare: started by the daemon's process runner before it is needed, it
// waits on its socket for one program, then execs it in place (so the program
// is the daemon's child and starts at once on a busy machine). It holds only
// its socket and its standard streams, and ends when the daemon does.
//
// Usage (the runner's, not a user's): kivo-spare <pid of the daemon>
// with the socket at descriptor spare::kSocketFd.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "spare/request.hpp"

namespace {

using namespace kivo::spare;

// Every signal at its default and none blocked, as the program should find
// them: a spare that ignored SIGTERM would also outlive a stop. The C
// library's sigaction refuses its own two signals, which posix_spawn leaves
// ignored, so this asks the kernel directly; an all-zero action is SIG_DFL
// in every architecture's layout.
void default_signals() {
    const unsigned long dfl[8] = {};
    for (long sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, dfl, nullptr, NSIG / 8);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void answer(const void* bytes, std::size_t size) {
    while (::send(kSocketFd, bytes, size, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    char* end = nullptr;
    const long parent = std::strtol(argv[1], &end, 10);
    if (*end != '\0' || parent <= 1) return 2;
    // Ends with the daemon; if the daemon ended before this was asked, we
    // were handed to another parent already and leave now.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) return 0;
    default_signals();
    // The program must not inherit it: a successful exec closes it, which
    // tells the runner the program runs.
    if (::fcntl(kSocketFd, F_SETFD, FD_CLOEXEC) != 0) return 2;

    static char buffer[kMaxRequest];
    iovec iov{buffer, sizeof buffer};
    alignas(cmsghdr) char control[CMSG_SPACE(kRequestFds * sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    while ((n = ::recvmsg(kSocketFd, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (n <= 0) return 0;  // the daemon has gone

    const cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || !cm || cm->cmsg_level != SOL_SOCKET ||
        cm->cmsg_type != SCM_RIGHTS || cm->cmsg_len != CMSG_LEN(kRequestFds * sizeof(int)))
        return 2;
    int fds[kRequestFds];
    std::memcpy(fds, CMSG_DATA(cm), sizeof fds);
    auto program = decode(std::span<char>(buffer, static_cast<std::size_t>(n)));
    // A request of another build: the runner stops using spares.
    if (!program) return 2;
    answer(&kTaken, 1);

    // The received descriptors are above our streams and socket, so no dup2
    // overwrites one still to be read.
    int err = 0;
    for (int target = 0; target < 3 && err == 0; ++target)
        if (::dup2(fds[target], target) < 0) err = errno;
    if (err == 0 && ::fchdir(fds[3]) != 0) err = errno;
    if (err == 0 && program->new_process_group && ::setpgid(0, 0) != 0) err = errno;
    if (err == 0 && !program->end_with_parent && ::prctl(PR_SET_PDEATHSIG, 0) != 0) err = errno;
    if (err == 0) {
        ::execve(program->path, program->argv.data(), program->env.data());
        err = errno;
    }
    answer(&err, sizeof err);
    return 127;
}
