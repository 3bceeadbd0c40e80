/* A wl-copy for latency benchmarks: the clipboard write a paste runs, at the
 * cost of an exec of a small program instead of a shell script's start-up
 * (and its `cat`), so that what the stand-in costs does not count as the
 * daemon's own time.
 *
 * It shares the clipboard of the shell stand-ins (tests/stand-ins/wl-copy):
 * standard input goes to a new file "input.wl-copy.<us>.<pid>" in
 * $KIVO_STANDIN_DIR, its offered types to "<that file>.types", and
 * "clipboard.current" names it. It logs like them (standin_log.h). Only
 * --type TYPE and --sensitive are taken; text given as arguments, --clear
 * and the failure modes are the shell stand-in's. With "wl-copy.serve" in
 * that directory it forks a server and exits, as the real one and the shell
 * stand-in do: the server keeps the process group, writes its pid to
 * "<that file>.server" and ends once clipboard.current names another copy
 * (at most 60 s). */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "standin_log.h"

/* Writes `text` to dir/name through a file beside it renamed over it. */
static int replace(const char* dir, const char* name, const char* text) {
    char path[8192], tmp[8200];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    FILE* f = fopen(tmp, "w");
    if (!f) return -1;
    fputs(text, f);
    if (fclose(f) != 0) return -1;
    return rename(tmp, path);
}

/* The server the real wl-copy leaves: the parent returns at once, the child
 * serves until another copy took the clipboard, in the parent's group. */
static void serve_in_background(const char* dir, const char* data, const char* pointer) {
    pid_t pid = fork();
    if (pid != 0) return;
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
    }
    char name[192], self[32], path[8192];
    snprintf(name, sizeof name, "%s.server", data);
    snprintf(self, sizeof self, "%d\n", (int)getpid());
    if (replace(dir, name, self) != 0) _exit(1);
    snprintf(path, sizeof path, "%s/clipboard.current", dir);
    for (int i = 0; i < 1200; ++i) {
        char current[192] = "";
        FILE* f = fopen(path, "r");
        if (!f) _exit(0);
        size_t got = fread(current, 1, sizeof current - 1, f);
        fclose(f);
        current[got] = 0;
        if (got > 0 && strcmp(current, pointer) != 0) _exit(0);
        usleep(50000);
    }
    _exit(0);
}

int main(int argc, char** argv) {
    char start[32];
    long long micros;
    standin_started(start, sizeof start, &micros);
    const char* type = "text/plain;charset=utf-8";
    int sensitive = 0;
    for (int i = 1; i < argc; ++i) {
        if ((strcmp(argv[i], "--type") == 0 || strcmp(argv[i], "-t") == 0) && i + 1 < argc) {
            type = argv[++i];
        } else if (strcmp(argv[i], "--sensitive") == 0) {
            sensitive = 1;
        } else {
            fprintf(stderr, "wl-copy: option '%s' is not in the benchmark stand-in\n", argv[i]);
            return 1;
        }
    }
    const char* dir = getenv("KIVO_STANDIN_DIR");
    if (!dir || !*dir) dir = ".";

    char data[128], path[8192];
    snprintf(data, sizeof data, "input.wl-copy.%lld.%d", micros, (int)getpid());
    snprintf(path, sizeof path, "%s/%s", dir, data);
    int out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return 1;
    /* A caller may start it before its input is known: the wait for the
     * input is the caller's time, not the stand-in's, so its own time is
     * logged as two parts, up to the first read and from the end of input. */
    char ready[32];
    standin_now(ready, sizeof ready, NULL);
    char buffer[65536];
    ssize_t n;
    while ((n = read(0, buffer, sizeof buffer)) > 0) {
        if (write(out, buffer, (size_t)n) != n) return 1;
    }
    close(out);
    if (n < 0) return 1;
    standin_log_times_until(start, ready, "wl-copy");
    char input_ended[32];
    standin_now(input_ended, sizeof input_ended, NULL);

    standin_log_call(input_ended, data, "wl-copy", argc, argv);

    /* Text types are offered under their usual aliases too, as wl-copy does. */
    char types[4096];
    int plain = strncmp(type, "text/plain", 10) == 0;
    snprintf(types, sizeof types, "%s\n%s%s%s", type,
             plain && strcmp(type, "text/plain") != 0 ? "text/plain\n" : "",
             plain ? "TEXT\nSTRING\nUTF8_STRING\n" : "", sensitive ? "x-kde-passwordManagerHint\n" : "");
    char types_name[160], pointer[160];
    snprintf(types_name, sizeof types_name, "%s.types", data);
    snprintf(pointer, sizeof pointer, "%s\n", data);
    if (replace(dir, types_name, types) != 0 || replace(dir, "clipboard.current", pointer) != 0) return 1;

    standin_log_times(input_ended, "wl-copy");
    char serve[8192];
    snprintf(serve, sizeof serve, "%s/wl-copy.serve", dir);
    if (access(serve, F_OK) == 0) serve_in_background(dir, data, pointer);
    return 0;
}
