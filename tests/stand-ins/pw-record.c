/* Stand-in for PipeWire's `pw-record` as Kivo runs it:
 *
 *   pw-record --raw --rate 16000 --channels 1 --format s16 --latency 40ms [--target <source>] -
 *
 * It writes the PCM of the WAV fixture `pw-record.wav` (16 kHz mono s16) to
 * standard output at real pace, one write per latency period, and exits 0 at
 * its end; without a fixture it records silence until stopped. SIGINT ends it
 * with status 1, as the real one does. Anything else on the command line is
 * refused, so a caller that drifts from the real interface is noticed.
 *
 * Behaviour per start, from the state directory (KIVO_STANDIN_DIR, else the
 * directory of KIVO_STANDIN_LOG): the first line of `pw-record.queue` (taken
 * off the queue), else the first line of `pw-record.mode`. Words:
 *   exit[=N]         print pw-record.err (or a connection error), exit N (1)
 *   ignore-sigint    SIGINT does nothing (the caller must use SIGKILL)
 *   stop-after=MS    stop by itself after MS ms, with status=N (0)
 *   status=N         exit status of a stop by itself (end of fixture, stop-after)
 *   odd-writes       write pieces of 1, 333, 1001 and 7 bytes, never sample-aligned
 *   loop             play the fixture again and again
 *   silence          after the fixture, record silence until stopped
 *   hold             after the fixture (or bytes=N), write nothing more until stopped
 *   bytes=N          write N bytes, then hold
 *   counter          a counting signal (sample k = k mod 32768) instead of the fixture
 *   strict-target    exit 1 unless --target names a line of pw-record.targets
 *
 * `pw-record --help` prints the options it offers. With a file
 * `pw-record.version` holding 0.3.65 it is Debian 12's recorder, which has no
 * --raw: its help does not list it, and a --raw on the command line is refused
 * ("unrecognized option '--raw'", the usage on standard error, exit 1).
 *
 * Each start is logged like the shell stand-ins (see lib.sh); each end
 * appends "<time>\t<pid>\t<how>\t<bytes written>" to pw-record.ends, where
 * <how> is "sigint", "end", "stop-after", "exit" or "epipe". */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static const char* state_dir;
static volatile sig_atomic_t interrupted;

static void on_sigint(int sig) {
    (void)sig;
    interrupted = 1;
}

static char* state_path(const char* name) {
    static char buf[4][4096];
    static int next;
    char* out = buf[next++ % 4];
    snprintf(out, sizeof buf[0], "%s/%s", state_dir, name);
    return out;
}

static char* read_whole(const char* path, size_t* size) {
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
    size_t cap = 1 << 16, len = 0;
    char* data = malloc(cap + 1);
    for (;;) {
        if (len == cap) data = realloc(data, (cap *= 2) + 1);
        size_t n = fread(data + len, 1, cap - len, f);
        if (n == 0) break;
        len += n;
    }
    fclose(f);
    data[len] = '\0';
    if (size) *size = len;
    return data;
}

/* The escaping of lib.sh: backslash, tab, line feed, carriage return. */
static void append_field(char** line, size_t* len, size_t* cap, const char* text) {
    for (const char* p = text;; ++p) {
        if (*len + 3 > *cap) *line = realloc(*line, *cap *= 2);
        if (!*p) break;
        const char* esc = *p == '\\' ? "\\\\" : *p == '\t' ? "\\t" : *p == '\n' ? "\\n" : *p == '\r' ? "\\r" : NULL;
        if (esc) {
            memcpy(*line + *len, esc, 2);
            *len += 2;
        } else {
            (*line)[(*len)++] = *p;
        }
    }
}

static void wall_time(char* out, size_t size) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    snprintf(out, size, "%lld.%06ld", (long long)ts.tv_sec, ts.tv_nsec / 1000);
}

static void log_call(int argc, char** argv) {
    const char* log = getenv("KIVO_STANDIN_LOG");
    if (!log || !*log) return;
    size_t cap = 256, len = 0;
    char* line = malloc(cap);
    char t[64];
    wall_time(t, sizeof t);
    append_field(&line, &len, &cap, t);
    line[len++] = '\t';
    const char* sig = getenv("HYPRLAND_INSTANCE_SIGNATURE");
    if (sig) {
        line[len++] = '=';
        append_field(&line, &len, &cap, sig);
    }
    line[len++] = '\t';
    line[len++] = '\t';
    append_field(&line, &len, &cap, "pw-record");
    for (int i = 1; i < argc; ++i) {
        line[len++] = '\t';
        append_field(&line, &len, &cap, argv[i]);
    }
    line[len++] = '\n';
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (write(fd, line, len) < 0) perror("pw-record stand-in: log");
        close(fd);
    }
    free(line);
}

static void log_end(const char* how, unsigned long long bytes) {
    if (!state_dir) return;
    char t[64], line[256];
    wall_time(t, sizeof t);
    int n = snprintf(line, sizeof line, "%s\t%d\t%s\t%llu\n", t, (int)getpid(), how, bytes);
    int fd = open(state_path("pw-record.ends"), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) {
        if (write(fd, line, (size_t)n) < 0) perror("pw-record stand-in: ends");
        close(fd);
    }
}

/* The first line of the queue, removed from it; NULL when there is none. */
static char* take_queued_mode(void) {
    char* path = state_path("pw-record.queue");
    size_t size;
    char* text = read_whole(path, &size);
    if (!text) return NULL;
    if (size == 0) {
        free(text);
        return NULL;
    }
    char* nl = strchr(text, '\n');
    char* rest = nl ? nl + 1 : text + size;
    char tmp[4200];
    snprintf(tmp, sizeof tmp, "%s.%d", path, (int)getpid());
    FILE* f = fopen(tmp, "wb");
    if (f) {
        fwrite(rest, 1, strlen(rest), f);
        fclose(f);
        rename(tmp, path);
    }
    if (nl) *nl = '\0';
    return text;
}

struct mode {
    int exit_now, exit_status, ignore_sigint, odd_writes, loop, silence, hold, counter, strict_target;
    long stop_after_ms;
    long long byte_limit;
    int end_status;
};

static void parse_mode(char* text, struct mode* m) {
    for (char* w = strtok(text, " \t\r\n"); w; w = strtok(NULL, " \t\r\n")) {
        if (!strcmp(w, "exit")) m->exit_now = 1;
        else if (!strncmp(w, "exit=", 5)) m->exit_now = 1, m->exit_status = atoi(w + 5);
        else if (!strcmp(w, "ignore-sigint")) m->ignore_sigint = 1;
        else if (!strncmp(w, "stop-after=", 11)) m->stop_after_ms = atol(w + 11);
        else if (!strncmp(w, "status=", 7)) m->end_status = atoi(w + 7);
        else if (!strcmp(w, "odd-writes")) m->odd_writes = 1;
        else if (!strcmp(w, "loop")) m->loop = 1;
        else if (!strcmp(w, "silence")) m->silence = 1;
        else if (!strcmp(w, "hold")) m->hold = 1;
        else if (!strncmp(w, "bytes=", 6)) m->byte_limit = atoll(w + 6), m->hold = 1;
        else if (!strcmp(w, "counter")) m->counter = 1;
        else if (!strcmp(w, "strict-target")) m->strict_target = 1;
        else {
            fprintf(stderr, "pw-record stand-in: unknown mode word '%s'\n", w);
            exit(2);
        }
    }
}

static uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
static uint16_t le16(const unsigned char* p) { return (uint16_t)(p[0] | p[1] << 8); }

/* The PCM of a 16 kHz mono s16 WAV file; exits 2 on any other file. */
static char* load_fixture(const char* path, size_t* pcm_size) {
    size_t size;
    unsigned char* wav = (unsigned char*)read_whole(path, &size);
    if (!wav) return NULL;
    if (size < 12 || memcmp(wav, "RIFF", 4) || memcmp(wav + 8, "WAVE", 4)) goto bad;
    int format_ok = 0;
    for (size_t at = 12; at + 8 <= size;) {
        uint32_t len = le32(wav + at + 4);
        const unsigned char* body = wav + at + 8;
        size_t avail = size - at - 8;
        if (!memcmp(wav + at, "fmt ", 4)) {
            if (avail < 16) goto bad;
            format_ok = le16(body) == 1 && le16(body + 2) == 1 && le32(body + 4) == 16000 && le16(body + 14) == 16;
            if (!format_ok) goto bad;
        } else if (!memcmp(wav + at, "data", 4)) {
            if (!format_ok) goto bad;
            size_t n = len < avail ? len : avail;
            n &= ~(size_t)1;
            char* pcm = malloc(n ? n : 1);
            memcpy(pcm, body, n);
            free(wav);
            *pcm_size = n;
            return pcm;
        }
        at += 8 + (size_t)len + (len & 1);
    }
bad:
    fprintf(stderr, "pw-record stand-in: %s is not a 16 kHz mono 16-bit PCM WAV file\n", path);
    exit(2);
}

static int64_t now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* The options part of the real help text; RAW mode only where it exists. */
static void print_help(FILE* out, int raw_offered) {
    fputs("pw-record [options] [<file>|-]\n"
          "  -h, --help                            Show this help\n"
          "      --version                         Show version\n"
          "  -v, --verbose                         Enable verbose operations\n\n"
          "  -R, --remote                          Remote daemon name\n"
          "      --target                          Set node target serial or name (default auto)\n"
          "      --latency                         Set node latency (default 100ms)\n"
          "  -P  --properties                      Set node properties\n\n"
          "      --rate                            Sample rate (req. for rec) (default 48000)\n"
          "      --channels                        Number of channels (req. for rec) (default 2)\n"
          "      --format                          Sample format (req. for rec) (default s16)\n",
          out);
    if (raw_offered) fputs("  -a, --raw                             RAW mode\n", out);
}

static int debian_0_3_65(void) {
    if (!state_dir) return 0;
    char* version = read_whole(state_path("pw-record.version"), NULL);
    int old = version && !strncmp(version, "0.3.65", 6);
    free(version);
    return old;
}

static void usage_error(const char* what) {
    fprintf(stderr, "pw-record: %s\n", what);
    exit(1);
}

int main(int argc, char** argv) {
    state_dir = getenv("KIVO_STANDIN_DIR");
    char* log_dir = NULL;
    if ((!state_dir || !*state_dir) && getenv("KIVO_STANDIN_LOG")) {
        log_dir = strdup(getenv("KIVO_STANDIN_LOG"));
        char* slash = strrchr(log_dir, '/');
        if (slash) *slash = '\0';
        state_dir = log_dir;
    }
    if (state_dir && !*state_dir) state_dir = NULL;
    log_call(argc, argv);

    int raw = 0, rate = 0, channels = 0, to_stdout = 0;
    const char *format = NULL, *target = NULL;
    long latency_ms = 0;
    const int old = debian_0_3_65();
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : NULL;
        if (!strcmp(a, "--help") || !strcmp(a, "-h")) {
            print_help(stdout, !old);
            return 0;
        }
        if (!strcmp(a, "--raw") && old) {
            fprintf(stderr, "pw-record: unrecognized option '--raw'\n");
            print_help(stderr, 0);
            log_end("exit", 0);
            return 1;
        }
        if (!strcmp(a, "--raw")) raw = 1;
        else if (!strcmp(a, "-")) to_stdout = 1;
        else if (!strcmp(a, "--rate") && value) rate = atoi(value), ++i;
        else if (!strcmp(a, "--channels") && value) channels = atoi(value), ++i;
        else if (!strcmp(a, "--format") && value) format = value, ++i;
        else if (!strcmp(a, "--target") && value) target = value, ++i;
        else if (!strcmp(a, "--latency") && value) {
            char* end;
            latency_ms = strtol(value, &end, 10);
            if (strcmp(end, "ms") || latency_ms <= 0) usage_error("invalid --latency");
            ++i;
        } else {
            fprintf(stderr, "pw-record: unrecognized option '%s' (not in the stand-in)\n", a);
            return 1;
        }
    }
    if (!raw || rate != 16000 || channels != 1 || !format || strcmp(format, "s16") || !to_stdout || !latency_ms)
        usage_error("the stand-in records only --raw --rate 16000 --channels 1 --format s16 --latency <n>ms -");

    struct mode m = {0};
    m.exit_status = 1;
    if (state_dir) {
        char* text = take_queued_mode();
        if (!text) text = read_whole(state_path("pw-record.mode"), NULL);
        if (text) {
            char* nl = strchr(text, '\n');
            if (nl) *nl = '\0';
            parse_mode(text, &m);
            free(text);
        }
    }

    if (m.exit_now) {
        char* err = state_dir ? read_whole(state_path("pw-record.err"), NULL) : NULL;
        fputs(err ? err : "pw-record: stand-in: no audio source\n", stderr);
        free(err);
        log_end("exit", 0);
        return m.exit_status;
    }
    if (m.strict_target && target) {
        char* known = state_dir ? read_whole(state_path("pw-record.targets"), NULL) : NULL;
        int found = 0;
        for (char* line = known ? strtok(known, "\n") : NULL; line; line = strtok(NULL, "\n"))
            if (!strcmp(line, target)) found = 1;
        free(known);
        if (!found) {
            fprintf(stderr, "pw-record: target '%s' not found\n", target);
            log_end("exit", 0);
            return 1;
        }
    }

    signal(SIGPIPE, SIG_DFL);
    struct sigaction sa = {0};
    sa.sa_handler = m.ignore_sigint ? SIG_IGN : on_sigint;
    sigaction(SIGINT, &sa, NULL);

    size_t pcm_size = 0;
    char* pcm = NULL;
    if (!m.counter && state_dir) pcm = load_fixture(state_path("pw-record.wav"), &pcm_size);
    /* Without a fixture: a quiet room, until stopped. */
    int endless = m.counter || !pcm || m.loop || m.silence;
    long long limit = m.byte_limit > 0 ? m.byte_limit : -1;
    if (!endless && limit < 0) limit = (long long)pcm_size;
    if (pcm && m.loop && pcm_size == 0) pcm = NULL;

    static const size_t odd[] = {1, 333, 1001, 7};
    size_t odd_next = 0;
    unsigned long long written = 0;
    const int64_t start = now_ns();
    const int64_t period = (int64_t)latency_ms * 1000000;
    int64_t tick = start;
    char buf[65536];
    const char* how = "end";
    int status = m.end_status;

    for (;;) {
        if (interrupted) {
            how = "sigint";
            status = 1;
            break;
        }
        int64_t now = now_ns();
        /* A late wake-up still delivers what was due until the stop. */
        int stopping = m.stop_after_ms > 0 && now - start >= (int64_t)m.stop_after_ms * 1000000;
        if (stopping) now = start + (int64_t)m.stop_after_ms * 1000000;
        unsigned long long due = (unsigned long long)((now - start) / 1000 * 32 / 1000) & ~1ULL;
        if (limit >= 0 && due > (unsigned long long)limit) due = (unsigned long long)limit;
        while (written < due) {
            size_t n = due - written;
            if (m.odd_writes) {
                if (n < odd[odd_next] && !stopping && !(limit >= 0 && due == (unsigned long long)limit)) break;
                if (n > odd[odd_next]) n = odd[odd_next];
                odd_next = (odd_next + 1) % 4;
            }
            if (n > sizeof buf) n = sizeof buf;
            for (size_t k = 0; k < n; ++k) {
                unsigned long long at = written + k;
                if (m.counter) {
                    uint16_t sample = (uint16_t)((at / 2) & 0x7fff);
                    buf[k] = (char)(at % 2 ? sample >> 8 : sample & 0xff);
                } else if (pcm && (m.loop || at < pcm_size)) {
                    buf[k] = pcm[at % pcm_size];
                } else {
                    buf[k] = 0;
                }
            }
            ssize_t w = write(1, buf, n);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                log_end("epipe", written);
                return 1;
            }
            written += (unsigned long long)w;
        }
        if (stopping) {
            how = "stop-after";
            break;
        }
        if (limit >= 0 && written >= (unsigned long long)limit && !m.hold) break;
        tick += period;
        struct timespec until = {tick / 1000000000, tick % 1000000000};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) == EINTR && !interrupted) {
        }
    }
    log_end(how, written);
    free(pcm);
    free(log_dir);
    return status;
}
