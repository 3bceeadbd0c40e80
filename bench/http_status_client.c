/* A minimal HTTP/1.1 client for the web server benchmark: GET /api/status
 * from 127.0.0.1:<port>, `requests` times, over `connections` kept
 * connections side by side (each a thread doing its share in turn), or over a
 * new connection for every request ("new"). Prints the p50 and p95 latency in
 * microseconds and the requests per second.
 *
 * Usage: http_status_client <port> <requests> <connections|new>
 *        http_status_client <port> probe      (prints one whole answer) */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int port;
static char request[128];
static size_t request_length;

static double now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int open_connection(void) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
        perror("connect");
        exit(1);
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

/* One request and its whole answer (head and content-length body); the
 * answer's size, or -1. */
static long exchange(int fd, char* answer, size_t room) {
    if (write(fd, request, request_length) != (ssize_t)request_length) return -1;
    size_t used = 0;
    long total = -1;
    while (total < 0 || used < (size_t)total) {
        ssize_t n = read(fd, answer + used, room - 1 - used);
        if (n <= 0) return -1;
        used += (size_t)n;
        if (total < 0) {
            answer[used] = '\0';
            char* end = strstr(answer, "\r\n\r\n");
            if (!end) continue;
            char* length = strstr(answer, "content-length: ");
            if (!length || length > end) return -1;
            total = (long)(end + 4 - answer) + atol(length + 16);
        }
        if (used >= room - 1) return -1;
    }
    return total;
}

struct share {
    int requests;
    int fresh; /* a new connection per request */
    double* latencies;
};

static void* run_share(void* arg) {
    struct share* s = arg;
    static __thread char answer[1 << 16];
    int fd = s->fresh ? -1 : open_connection();
    for (int i = 0; i < s->requests; ++i) {
        double start = now_us();
        if (s->fresh) fd = open_connection();
        if (exchange(fd, answer, sizeof answer) < 0) {
            fprintf(stderr, "request failed\n");
            exit(1);
        }
        if (s->fresh) close(fd);
        s->latencies[i] = now_us() - start;
    }
    if (!s->fresh) close(fd);
    return NULL;
}

static int by_value(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    port = atoi(argv[1]);
    request_length = (size_t)snprintf(request, sizeof request, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", port);
    if (strcmp(argv[2], "probe") == 0) {
        static char answer[1 << 16];
        int fd = open_connection();
        long n = exchange(fd, answer, sizeof answer);
        close(fd);
        if (n < 0) return 1;
        return fwrite(answer, 1, (size_t)n, stdout) == (size_t)n ? 0 : 1;
    }
    if (argc != 4) return 2;
    int requests = atoi(argv[2]);
    int fresh = strcmp(argv[3], "new") == 0;
    int connections = fresh ? 1 : atoi(argv[3]);
    double* latencies = calloc((size_t)requests, sizeof *latencies);
    struct share shares[64];
    pthread_t threads[64];
    if (connections < 1 || connections > 64) return 2;
    int given = 0;
    for (int c = 0; c < connections; ++c) {
        shares[c].requests = requests / connections + (c < requests % connections);
        shares[c].fresh = fresh;
        shares[c].latencies = latencies + given;
        given += shares[c].requests;
    }
    double start = now_us();
    for (int c = 0; c < connections; ++c) pthread_create(&threads[c], NULL, run_share, &shares[c]);
    for (int c = 0; c < connections; ++c) pthread_join(threads[c], NULL);
    double elapsed = now_us() - start;
    qsort(latencies, (size_t)requests, sizeof *latencies, by_value);
    printf("%.0f %.0f %.0f\n", latencies[requests / 2], latencies[(size_t)(requests * 0.95)],
           requests / (elapsed / 1e6));
    free(latencies);
    return 0;
}
