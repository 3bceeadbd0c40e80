/* A stand-in for the focused-text provider: listens on
 * $XDG_RUNTIME_DIR/kivo-focused-text.sock and answers each connection with
 * the next entry of a script, the last entry again once the script is used
 * up. It never reads a request: the real provider speaks first and expects
 * nothing, so any byte a client sends is logged as a fault.
 *
 * Usage: focused-text-provider <script file> [<log file>]
 *
 * One entry per script line, one line per connection:
 *   line <payload>           the payload and a newline, then close
 *   open <payload>           the payload and a newline, then keep the connection
 *                            open until the client hangs up
 *   bare <payload>           the payload without a newline, then close
 *   padded <size> <payload>  spaces, the payload and a newline, <size> bytes in
 *                            all (an oversized or exactly full line), then close
 *   silent                   nothing; keep the connection open until the client
 *                            hangs up
 *   empty                    close without writing
 *
 * A timed script gives every entry a time instead: "at <ms> <entry>", times
 * rising. A connection is then answered with the last entry whose time has
 * come, counted in milliseconds since the socket appeared (the first entry
 * before that), however many connections came before: a field that changes
 * at set moments whoever polls it. A script is all timed or all untimed.
 *
 * The socket appears only once it accepts connections. With a log file, each
 * connection logs "connect" once answered, bytes a client sent
 * "received<TAB><bytes>" (tab, line feed and backslash escaped as \t, \n and
 * \\), and the end of each connection "close". */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

enum mode { LINE, OPEN, BARE, PADDED, SILENT, EMPTY };

struct entry {
    enum mode mode;
    size_t size;
    char* payload;
    long at_ms; /* -1 in an untimed script */
};

static void fail(const char* what) {
    fprintf(stderr, "focused-text-provider: %s: %s\n", what, strerror(errno));
    exit(1);
}

static const char* log_path;

static void log_event(const char* event, const char* data, size_t length) {
    const char* path = log_path;
    if (!path) return;
    size_t room = 64 + 2 * length;
    char* line = malloc(room);
    if (!line) return;
    size_t used = (size_t)snprintf(line, room, "%s", event);
    if (data) {
        line[used++] = '\t';
        for (size_t i = 0; i < length; ++i) {
            char c = data[i];
            if (c == '\t' || c == '\n' || c == '\\') {
                line[used++] = '\\';
                c = c == '\t' ? 't' : c == '\n' ? 'n' : '\\';
            }
            line[used++] = c;
        }
    }
    line[used++] = '\n';
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        /* One write per line keeps concurrent connections from interleaving. */
        if (write(fd, line, used) < 0) perror("focused-text-provider: log");
        close(fd);
    }
    free(line);
}

static int parse_entry(char* text, struct entry* e) {
    e->at_ms = -1;
    if (strncmp(text, "at ", 3) == 0) {
        char* end = NULL;
        e->at_ms = strtol(text + 3, &end, 10);
        if (end == text + 3 || *end != ' ' || e->at_ms < 0) return -1;
        text = end + 1;
    }
    char* rest = strchr(text, ' ');
    if (rest) *rest++ = '\0';
    else rest = text + strlen(text);
    e->payload = rest;
    e->size = 0;
    if (strcmp(text, "line") == 0) e->mode = LINE;
    else if (strcmp(text, "open") == 0) e->mode = OPEN;
    else if (strcmp(text, "bare") == 0) e->mode = BARE;
    else if (strcmp(text, "silent") == 0) e->mode = SILENT;
    else if (strcmp(text, "empty") == 0) e->mode = EMPTY;
    else if (strcmp(text, "padded") == 0) {
        char* end = NULL;
        e->mode = PADDED;
        e->size = strtoul(rest, &end, 10);
        if (end == rest || (*end != ' ' && *end != '\0')) return -1;
        e->payload = *end ? end + 1 : end;
        if (e->size < strlen(e->payload) + 1) return -1;
    } else {
        return -1;
    }
    return 0;
}

static struct entry* read_script(const char* path, size_t* count) {
    FILE* f = fopen(path, "r");
    if (!f) fail(path);
    struct entry* entries = NULL;
    char* line = NULL;
    size_t cap = 0;
    ssize_t n;
    *count = 0;
    while ((n = getline(&line, &cap, f)) >= 0) {
        if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
        entries = realloc(entries, (*count + 1) * sizeof *entries);
        char* copy = strdup(line);
        if (!entries || !copy) fail("memory");
        struct entry* e = &entries[*count];
        int bad = parse_entry(copy, e) != 0;
        if (!bad && *count > 0) {
            const struct entry* previous = e - 1;
            bad = (e->at_ms >= 0) != (previous->at_ms >= 0) || e->at_ms < previous->at_ms;
        }
        if (bad) {
            fprintf(stderr, "focused-text-provider: bad script line: %s\n", line);
            exit(2);
        }
        ++*count;
    }
    free(line);
    fclose(f);
    if (*count == 0) {
        fprintf(stderr, "focused-text-provider: empty script\n");
        exit(2);
    }
    return entries;
}

static void write_all(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
            return; /* the client gave up; nothing to report */
        }
        data += n;
        length -= (size_t)n;
    }
}

/* Reads until the client hangs up (or `limit_ms` passes), logging any byte it
 * sent: a client of the real provider sends nothing. */
static void drain(int fd, int limit_ms) {
    char buffer[4096];
    struct pollfd p = {.fd = fd, .events = POLLIN};
    while (poll(&p, 1, limit_ms) > 0) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return;
        log_event("received", buffer, (size_t)n);
    }
}

/* Writes the entry's answer at once: a client waits at most 120 ms. */
static void answer(int fd, const struct entry* e) {
    size_t length = strlen(e->payload);
    switch (e->mode) {
        case LINE:
        case OPEN: {
            char* out = malloc(length + 1);
            if (!out) fail("memory");
            memcpy(out, e->payload, length);
            out[length] = '\n';
            write_all(fd, out, length + 1);
            free(out);
            break;
        }
        case BARE: write_all(fd, e->payload, length); break;
        case PADDED: {
            char* out = malloc(e->size);
            if (!out) fail("memory");
            size_t pad = e->size - length - 1;
            memset(out, ' ', pad);
            memcpy(out + pad, e->payload, length);
            out[e->size - 1] = '\n';
            write_all(fd, out, e->size);
            free(out);
            break;
        }
        case SILENT:
        case EMPTY: break;
    }
    if (e->mode != OPEN && e->mode != SILENT) shutdown(fd, SHUT_WR);
}

static long since_ms(const struct timespec* start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long)(now.tv_sec - start->tv_sec) * 1000 + (now.tv_nsec - start->tv_nsec) / 1000000;
}

/* The entry that answers a connection: by order, or by time in a timed script. */
static const struct entry* pick(const struct entry* entries, size_t count, size_t served,
                                const struct timespec* start) {
    if (entries[0].at_ms < 0) return &entries[served < count ? served : count - 1];
    long now = since_ms(start);
    const struct entry* e = &entries[0];
    for (size_t i = 1; i < count && entries[i].at_ms <= now; ++i) e = &entries[i];
    return e;
}

/* The rest of a connection, in a child of its own: keep it open until the
 * client hangs up, and note anything the client sent. */
static void follow(int fd, const struct entry* e) {
    drain(fd, e->mode == OPEN || e->mode == SILENT ? 60000 : 2000);
    log_event("close", NULL, 0);
}

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: focused-text-provider <script file> [<log file>]\n");
        return 2;
    }
    log_path = argc == 3 ? argv[2] : NULL;
    size_t count = 0;
    struct entry* entries = read_script(argv[1], &count);
    const char* dir = getenv("XDG_RUNTIME_DIR");
    if (!dir || dir[0] != '/') {
        fprintf(stderr, "focused-text-provider: XDG_RUNTIME_DIR must be an absolute path\n");
        return 2;
    }
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    char final_path[sizeof address.sun_path];
    if ((size_t)snprintf(final_path, sizeof final_path, "%s/kivo-focused-text.sock", dir) >= sizeof final_path ||
        (size_t)snprintf(address.sun_path, sizeof address.sun_path, "%s/.kivo-focused-text.%d", dir, (int)getpid()) >=
            sizeof address.sun_path) {
        fprintf(stderr, "focused-text-provider: socket path too long\n");
        return 2;
    }
    signal(SIGCHLD, SIG_IGN); /* children are reaped by the kernel */
    signal(SIGPIPE, SIG_IGN); /* a client that hung up is not our end */
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) fail("socket");
    unlink(address.sun_path);
    if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0) fail("bind");
    if (listen(listener, 64) != 0) fail("listen");
    /* Appear under the real name only once connections are accepted. */
    if (rename(address.sun_path, final_path) != 0) fail("rename");
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);

    pid_t parent = getpid();
    for (size_t served = 0;; ++served) {
        int client = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            fail("accept");
        }
        const struct entry* e = pick(entries, count, served, &start);
        answer(client, e);
        log_event("connect", NULL, 0);
        pid_t child = fork();
        if (child < 0) fail("fork");
        if (child == 0) {
            /* A connection kept open must not outlive the provider. */
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(0);
            close(listener);
            follow(client, e);
            _exit(0);
        }
        close(client);
    }
}
