/* The logging of the compiled benchmark stand-ins, as tests/stand-ins/lib.sh
 * logs: one line per call in $KIVO_STANDIN_LOG ("<wall clock s.us>\t\t<input
 * file>\t<program>\t<args>..."), and, when $KIVO_STANDIN_TIMES is set too,
 * "<start>\t<end>\t<program>" there as the call ends, so that a benchmark can
 * take the stand-in's own time out of each run. */
#ifndef KIVO_BENCH_STANDIN_LOG_H
#define KIVO_BENCH_STANDIN_LOG_H

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

/* The wall clock as "s.us"; its microseconds in *micros when asked. */
static void standin_now(char* out, size_t size, long long* micros) {
    struct timeval tv;
    gettimeofday(&tv, NULL);
    snprintf(out, size, "%lld.%06ld", (long long)tv.tv_sec, (long)tv.tv_usec);
    if (micros) *micros = (long long)tv.tv_sec * 1000000 + tv.tv_usec;
}

#if defined(KIVO_STANDIN_EARLY_ENTRY) && defined(__x86_64__)
/* Built static with this entry point (see bench/CMakeLists.txt), a stand-in
 * reads the wall clock at its first instruction after exec, by a raw system
 * call, before the C library sets itself up; then the usual start follows.
 * The C library's start-up (on a virtual machine largely its processor-cache
 * probe, each `cpuid` a trap to the hypervisor) is then the stand-in's own
 * time, as a real program's start-up is the program's, not its caller's. */
struct timespec standin_exec_time;
__asm__(".globl standin_entry\n"
        "standin_entry:\n"
        "  mov $228, %eax\n" /* SYS_clock_gettime */
        "  xor %edi, %edi\n" /* CLOCK_REALTIME, the clock gettimeofday reads */
        "  lea standin_exec_time(%rip), %rsi\n"
        "  syscall\n" /* keeps %rsp and %rdx, all that _start reads */
        "  jmp _start\n");
#endif

/* The instant the stand-in started: its first instruction where it was built
 * so, else now. */
static void standin_started(char* out, size_t size, long long* micros) {
#if defined(KIVO_STANDIN_EARLY_ENTRY) && defined(__x86_64__)
    if (standin_exec_time.tv_sec != 0) {
        long usec = standin_exec_time.tv_nsec / 1000;
        snprintf(out, size, "%lld.%06ld", (long long)standin_exec_time.tv_sec, usec);
        if (micros) *micros = (long long)standin_exec_time.tv_sec * 1000000 + usec;
        return;
    }
#endif
    standin_now(out, size, micros);
}

static void standin_append(const char* path, const char* line) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t ignored = write(fd, line, strlen(line));
    (void)ignored;
    close(fd);
}

/* The call's line; `input` is the file holding its standard input, or "". */
static void standin_log_call(const char* start, const char* input, const char* program, int argc, char** argv) {
    const char* log = getenv("KIVO_STANDIN_LOG");
    if (!log || !*log) return;
    char line[16384];
    size_t used = (size_t)snprintf(line, sizeof line, "%s\t\t%s\t%s", start, input, program);
    for (int i = 1; i < argc && used < sizeof line; ++i)
        used += (size_t)snprintf(line + used, sizeof line - used, "\t%s", argv[i]);
    if (used < sizeof line - 1) {
        line[used++] = '\n';
        line[used] = '\0';
        standin_append(log, line);
    }
}

/* A part of the call's own time, from `start` to `end`. */
static void standin_log_times_until(const char* start, const char* end, const char* program) {
    const char* log = getenv("KIVO_STANDIN_LOG");
    const char* times = getenv("KIVO_STANDIN_TIMES");
    if (!log || !*log || !times || !*times) return;
    char line[128];
    snprintf(line, sizeof line, "%s\t%s\t%s\n", start, end, program);
    standin_append(times, line);
}

/* The call's start and end, as it ends. */
static void standin_log_times(const char* start, const char* program) {
    char end[32];
    standin_now(end, sizeof end, NULL);
    standin_log_times_until(start, end, program);
}

#endif
