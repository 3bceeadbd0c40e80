/* Runs one or two commands N times each as fresh processes (fork + exec,
 * standard output to /dev/null) and prints, per command, one line with the
 * median and 90th percentile wall time of a run and the median CPU time (user
 * + system) of the child, in microseconds: "median_us p90_us cpu_median_us".
 * Two commands are separated by "--vs" and run alternately, so that a change
 * in machine load affects both alike. Fails when any run fails.
 * Usage: process_timer N command [args...] [--vs command [args...]] */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int compare(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

struct series {
    char** argv;
    double* wall;
    double* cpu;
};

static int run_once(struct series* s, int i, int null_fd) {
    struct timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(null_fd, 1);
        execv(s->argv[0], s->argv);
        _exit(127);
    }
    int status;
    struct rusage usage;
    wait4(pid, &status, 0, &usage);
    clock_gettime(CLOCK_MONOTONIC, &end);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "process_timer: %s failed (status %d)\n", s->argv[0], status);
        return 1;
    }
    s->wall[i] = (double)(end.tv_sec - start.tv_sec) * 1e6 + (double)(end.tv_nsec - start.tv_nsec) / 1e3;
    s->cpu[i] = (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    int runs = atoi(argv[1]);
    if (runs <= 0) return 2;
    struct series series[2];
    int count = 1;
    series[0].argv = argv + 2;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--vs") == 0 && i + 1 < argc) {
            argv[i] = NULL;
            series[1].argv = argv + i + 1;
            count = 2;
            break;
        }
    }
    for (int k = 0; k < count; ++k) {
        series[k].wall = calloc((size_t)runs, sizeof(double));
        series[k].cpu = calloc((size_t)runs, sizeof(double));
    }
    int null_fd = open("/dev/null", O_WRONLY);
    for (int i = 0; i < runs; ++i)
        for (int k = 0; k < count; ++k)
            if (run_once(&series[k], i, null_fd)) return 1;
    for (int k = 0; k < count; ++k) {
        qsort(series[k].wall, (size_t)runs, sizeof(double), compare);
        qsort(series[k].cpu, (size_t)runs, sizeof(double), compare);
        printf("%.0f %.0f %.0f\n", series[k].wall[runs / 2], series[k].wall[(runs * 9) / 10], series[k].cpu[runs / 2]);
    }
    return 0;
}
