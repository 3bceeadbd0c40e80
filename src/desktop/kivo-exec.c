/* kivo-exec: how the process runner starts a child that must get another
 * soft descriptor limit than the daemon's own (set_child_descriptor_limit in
 * desktop/process.hpp). The runner starts this program with posix_spawn; it
 * sets the limit and becomes the child's program in the same process, so the
 * pid, process group, standard streams, signal state and environment stay as
 * the runner made them. posix_spawn cannot set a limit, and the daemon
 * lowering its own for the moment of a start would fail the descriptors its
 * other threads open meanwhile.
 *
 * Usage (the runner's, not a user's):
 *   kivo-exec <soft limit> <program file> <argv[0]> [argument...]
 * The runner has found the program file; one that cannot be executed after
 * all ends this process with status 127, as a shell's would.
 *
 * On x86-64 it is built without the C library: in a virtual machine the C
 * library's start-up alone (its processor-feature probes trap to the
 * hypervisor) costs several times what starting this program costs. */
#include <asm/unistd.h>
#include <linux/resource.h>

#ifdef KIVO_EXEC_NOLIBC
static long sys4(long number, long a, long b, long c, long d) {
    long result;
    register long r10 __asm__("r10") = d;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                     : "rcx", "r11", "memory");
    return result;
}
#else
#include <unistd.h>
static long sys4(long number, long a, long b, long c, long d) { return syscall(number, a, b, c, d); }
#endif

static void say(const char* text) {
    long n = 0;
    while (text[n]) ++n;
    sys4(__NR_write, 2, (long)text, n, 0);
}

static int start(int argc, char** argv, char** envp) {
    if (argc < 4) return 127;
    unsigned long long soft = 0;
    for (const char* digit = argv[1]; *digit; ++digit) {
        if (*digit < '0' || *digit > '9') return 127;
        soft = soft * 10 + (unsigned long long)(*digit - '0');
    }
    struct rlimit64 limit;
    if (sys4(__NR_prlimit64, 0, RLIMIT_NOFILE, 0, (long)&limit) != 0) {
        say("kivo-exec: could not read the descriptor limit\n");
        return 127;
    }
    /* The most it can have up to the one asked for, should the hard limit
     * have been lowered since. */
    limit.rlim_cur = soft < limit.rlim_max ? soft : limit.rlim_max;
    if (sys4(__NR_prlimit64, 0, RLIMIT_NOFILE, (long)&limit, 0) != 0) {
        say("kivo-exec: could not set the descriptor limit\n");
        return 127;
    }
    sys4(__NR_execve, (long)argv[2], (long)(argv + 3), (long)envp, 0);
    say("kivo-exec: could not execute ");
    say(argv[2]);
    say("\n");
    return 127;
}

#ifdef KIVO_EXEC_NOLIBC
__attribute__((used, noreturn)) void kivo_exec_entry(long* stack) {
    int argc = (int)stack[0];
    char** argv = (char**)(stack + 1);
    sys4(__NR_exit_group, start(argc, argv, argv + argc + 1), 0, 0, 0);
    __builtin_unreachable();
}
__asm__(".text\n"
        ".global _start\n"
        "_start:\n"
        "  xor %rbp, %rbp\n"
        "  mov %rsp, %rdi\n"
        "  and $-16, %rsp\n"
        "  call kivo_exec_entry\n"
        "  hlt\n");
#else
int main(int argc, char** argv, char** envp) { return start(argc, argv, envp); }
#endif
