/* A hyprctl for latency benchmarks: the few commands a dictation runs, at the
 * cost of an exec of a small program instead of a shell script's start-up, so
 * that what the stand-ins cost does not hide the daemon's own time.
 *
 * It logs like the shell stand-ins (standin_log.h), so a benchmark can take
 * its own time out of each run.
 *
 * State and replies live in $KIVO_STANDIN_DIR:
 *   version                prints "Hyprland bench stand-in"
 *   submap                 prints hyprctl.current-submap, else "default"
 *   activewindow -j        prints hyprctl.activewindow.out, else "{}"
 *   clients -j             prints hyprctl.clients.out, else "[]"
 *   dispatch hl.dsp.submap("NAME")   writes NAME ("reset" as "default") to
 *                          hyprctl.current-submap, prints "ok"
 *   anything else          prints "ok"
 * HYPRLAND_INSTANCE_SIGNATURE is not supported: a call with one fails as a
 * hyprctl does that finds no socket. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "standin_log.h"

static char dir[4096];

static void print_file(const char* name, const char* otherwise) {
    char path[8192];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    FILE* f = fopen(path, "r");
    if (!f) {
        printf("%s\n", otherwise);
        return;
    }
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) fwrite(buffer, 1, n, stdout);
    fclose(f);
}

static void write_submap(const char* name, size_t length) {
    char path[8192], tmp[8200];
    snprintf(path, sizeof path, "%s/hyprctl.current-submap", dir);
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    FILE* f = fopen(tmp, "w");
    if (!f) return;
    if (length == 5 && memcmp(name, "reset", 5) == 0)
        fputs("default\n", f);
    else
        fprintf(f, "%.*s\n", (int)length, name);
    fclose(f);
    rename(tmp, path);
}

int main(int argc, char** argv) {
    char start[32];
    standin_started(start, sizeof start, NULL);
    const char* state = getenv("KIVO_STANDIN_DIR");
    snprintf(dir, sizeof dir, "%s", state ? state : ".");
    standin_log_call(start, "", "hyprctl", argc, argv);

    int status = 0;
    const char* signature = getenv("HYPRLAND_INSTANCE_SIGNATURE");
    int arg = 1;
    if (arg < argc && strcmp(argv[arg], "-j") == 0) ++arg;
    const char* command = arg < argc ? argv[arg] : "";
    if (signature) {
        fprintf(stderr, "Couldn't connect to the instance's socket. (3)\n");
        status = 1;
    } else if (strcmp(command, "version") == 0) {
        printf("Hyprland bench stand-in\n");
    } else if (strcmp(command, "submap") == 0) {
        print_file("hyprctl.current-submap", "default");
    } else if (strcmp(command, "activewindow") == 0) {
        print_file("hyprctl.activewindow.out", "{}");
    } else if (strcmp(command, "clients") == 0) {
        print_file("hyprctl.clients.out", "[]");
    } else if (strcmp(command, "dispatch") == 0 && arg + 1 < argc) {
        const char* expression = argv[arg + 1];
        const char* prefix = "hl.dsp.submap(\"";
        if (strncmp(expression, prefix, strlen(prefix)) == 0) {
            const char* name = expression + strlen(prefix);
            const char* end = strchr(name, '"');
            if (end) write_submap(name, (size_t)(end - name));
        }
        printf("ok\n");
    } else {
        printf("ok\n");
    }
    fflush(stdout);

    standin_log_times(start, "hyprctl");
    return status;
}
