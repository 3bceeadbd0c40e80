// What a spare process runs from its start until exec. It shares the
// program's memory and was started on another thread's behalf, so it calls
// no library function: no errno (another thread's), no lock, no sanitizer
// hook. It makes raw system calls only, keeps to its own stack, and is built
// without instrumentation or stack protector (CMakeLists.txt).
//
// The exchange on its socket (SOCK_SEQPACKET):
//   parent -> Request* + 4 descriptors  what to run, where
//   spare  -> "r"                       taken, with a table of its own
//   spare  -> int errno                 execve failed; it then exits 127
// A successful execve closes the socket (close-on-exec): the parent reads
// end of file. End of file before a request means the parent is gone.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdint>

#include "desktop/spare.hpp"

#if defined(__x86_64__)

#ifndef CLOSE_RANGE_UNSHARE
#define CLOSE_RANGE_UNSHARE (1U << 1)
#endif

namespace kivo::desktop::spare::detail {

namespace {

inline long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
    long r;
    register long r10 __asm__("r10") = d;
    __asm__ volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
    return r;
}

[[noreturn]] inline void leave(int code) {
    for (;;) sys(SYS_exit_group, code);
}

// The kernel's struct sigaction on x86-64.
struct KernelSigaction {
    unsigned long handler;
    unsigned long flags;
    unsigned long restorer;
    std::uint64_t mask;
};

inline bool reset_to_default(long sig) {
    for (int listed : kDefaultSignals)
        if (sig == listed) return true;
    return false;
}

}  // namespace

int spare_main(void* socket_arg) {
    const long sock = static_cast<long>(reinterpret_cast<std::intptr_t>(socket_arg));

    // A table of its own holding the descriptors up to the socket, then only
    // the socket and the standard streams. Both in one step where the kernel
    // can (5.9 and later); without it the spare is of no use.
    if (sys(SYS_close_range, sock + 1, ~0UL, CLOSE_RANGE_UNSHARE) != 0) leave(0);
    if (sock > 3 && sys(SYS_close_range, 3, sock - 1, 0) != 0) leave(0);

    // A handler is the program's code, which must never run here; ignored
    // signals go back to their defaults as for any child. Every signal stays
    // blocked (the parent blocked them all around the clone) until exec.
    for (long sig = 1; sig <= 64; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        KernelSigaction old{0, 0, 0, 0};
        if (sys(SYS_rt_sigaction, sig, 0, reinterpret_cast<long>(&old), 8) != 0) continue;
        bool handled = old.handler != reinterpret_cast<unsigned long>(SIG_DFL) &&
                       old.handler != reinterpret_cast<unsigned long>(SIG_IGN);
        if (handled || reset_to_default(sig)) {
            KernelSigaction dfl{0, 0, 0, 0};
            sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, 8);
        }
    }
    static const char kName[16] = "kivo-spare";
    sys(SYS_prctl, PR_SET_NAME, reinterpret_cast<long>(kName));

    const Request* request = nullptr;
    iovec iov;
    iov.iov_base = &request;
    iov.iov_len = sizeof request;
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    msghdr msg;
    msg.msg_name = nullptr;
    msg.msg_namelen = 0;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    msg.msg_flags = 0;
    long n;
    do {
        n = sys(SYS_recvmsg, sock, reinterpret_cast<long>(&msg), MSG_CMSG_CLOEXEC);
    } while (n == -EINTR);
    if (n != static_cast<long>(sizeof request) || request == nullptr) leave(0);

    const cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    if (!cm || cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS ||
        cm->cmsg_len != CMSG_LEN(4 * sizeof(int)))
        leave(127);
    const int* fds = reinterpret_cast<const int*>(CMSG_DATA(cm));
    const char taken = 'r';
    if (sys(SYS_write, sock, reinterpret_cast<long>(&taken), 1) != 1) leave(0);
    long err = 0;
    for (long target = 0; target < 3 && err == 0; ++target) {
        long r = sys(SYS_dup2, fds[target], target);
        if (r < 0) err = -r;
    }
    if (err == 0) {
        long r = sys(SYS_fchdir, fds[3]);
        if (r < 0) err = -r;
    }
    if (err == 0 && request->new_process_group) {
        long r = sys(SYS_setpgid, 0, 0);
        if (r < 0) err = -r;
    }
    if (err == 0) {
        const std::uint64_t none = 0;
        sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, 8);
        err = -sys(SYS_execve, reinterpret_cast<long>(request->path), reinterpret_cast<long>(request->argv),
                   reinterpret_cast<long>(request->envp));
    }
    const int code = static_cast<int>(err);
    sys(SYS_write, sock, reinterpret_cast<long>(&code), sizeof code);
    leave(127);
}

}  // namespace kivo::desktop::spare::detail

// clone() without the C library: its wrapper is taken over by the thread
// sanitizer, whose bookkeeping would then run in the spare. The child starts
// on `stack_top` and calls fn(arg), then exits with its result.
//   long kivo_spare_clone(unsigned long flags, void* stack_top, void* tls,
//                    int (*fn)(void*), void* arg)
__asm__(
    ".text\n"
    ".globl kivo_spare_clone\n"
    ".type kivo_spare_clone,@function\n"
    "kivo_spare_clone:\n"
    "  and $-16, %rsi\n"
    "  sub $16, %rsi\n"
    "  mov %rcx, 0(%rsi)\n" /* fn and arg wait on the new stack */
    "  mov %r8, 8(%rsi)\n"
    "  mov %rdx, %r8\n" /* clone(flags, stack, parent_tid, child_tid, tls) */
    "  xor %edx, %edx\n"
    "  xor %r10d, %r10d\n"
    "  mov $56, %eax\n" /* SYS_clone */
    "  syscall\n"
    "  test %rax, %rax\n"
    "  jnz 1f\n"
    "  xor %ebp, %ebp\n"
    "  pop %rax\n"
    "  pop %rdi\n"
    "  call *%rax\n"
    "  mov %eax, %edi\n"
    "  mov $231, %eax\n" /* SYS_exit_group */
    "  syscall\n"
    "  hlt\n"
    "1:\n"
    "  ret\n"
    ".size kivo_spare_clone, .-kivo_spare_clone\n");

#endif
