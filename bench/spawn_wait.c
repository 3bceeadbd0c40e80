/* The least a process run costs: posix_spawn of a program with no standard
 * streams set up, then waitpid. The baseline of bench_execution_run. */
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

/* 0 when the program ran and exited with status 0. */
int bench_spawn_wait(const char* path) {
    char* argv[] = {(char*)path, 0};
    pid_t pid;
    if (posix_spawn(&pid, path, 0, 0, argv, environ) != 0) return -1;
    int status;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}
