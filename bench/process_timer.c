/* Runs a command N times as a fresh process (fork + exec, standard output to
 * /dev/null) and prints, in microseconds, the median and 90th percentile wall
 * time of one run and the median CPU time (user + system) of the child:
 * "median_us p90_us cpu_median_us". CPU time is the steadier figure on a busy
 * machine. Fails when any run fails.
 * Usage: process_timer N command [args...] */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int compare(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    int runs = atoi(argv[1]);
    if (runs <= 0) return 2;
    double* samples = calloc((size_t)runs, sizeof *samples);
    double* cpu = calloc((size_t)runs, sizeof *cpu);
    int null_fd = open("/dev/null", O_WRONLY);
    for (int i = 0; i < runs; ++i) {
        struct timespec start, end;
        clock_gettime(CLOCK_MONOTONIC, &start);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(null_fd, 1);
            execv(argv[2], argv + 2);
            _exit(127);
        }
        int status;
        struct rusage usage;
        wait4(pid, &status, 0, &usage);
        clock_gettime(CLOCK_MONOTONIC, &end);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "process_timer: %s failed (status %d)\n", argv[2], status);
            return 1;
        }
        samples[i] = (double)(end.tv_sec - start.tv_sec) * 1e6 + (double)(end.tv_nsec - start.tv_nsec) / 1e3;
        cpu[i] = (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                 (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    }
    qsort(samples, (size_t)runs, sizeof *samples, compare);
    qsort(cpu, (size_t)runs, sizeof *cpu, compare);
    printf("%.0f %.0f %.0f\n", samples[runs / 2], samples[(runs * 9) / 10], cpu[runs / 2]);
    return 0;
}
