/* The baseline of the web server benchmark: a minimal HTTP/1.1 server on
 * 127.0.0.1 that answers every request head on a connection with the same
 * fixed bytes (the daemon's own status answer, read from a file), a thread
 * per connection, keep-alive until the client closes. Prints its port.
 *
 * Usage: http_fixed_server <answer file> */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static char answer[1 << 16];
static size_t answer_length;

static void* serve(void* arg) {
    int fd = (int)(long)arg;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buffer[8192];
    size_t used = 0;
    for (;;) {
        ssize_t n = read(fd, buffer + used, sizeof buffer - 1 - used);
        if (n <= 0) break;
        used += (size_t)n;
        buffer[used] = '\0';
        char* end;
        while ((end = strstr(buffer, "\r\n\r\n")) != NULL) {
            if (write(fd, answer, answer_length) != (ssize_t)answer_length) goto done;
            size_t consumed = (size_t)(end + 4 - buffer);
            memmove(buffer, buffer + consumed, used - consumed + 1);
            used -= consumed;
        }
        if (used >= sizeof buffer - 1) break;
    }
done:
    close(fd);
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    FILE* f = fopen(argv[1], "rb");
    if (!f) return 1;
    answer_length = fread(answer, 1, sizeof answer, f);
    fclose(f);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = {.sin_family = AF_INET};
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 128) != 0 ||
        getsockname(listener, (struct sockaddr*)&address, &length) != 0) {
        perror("http_fixed_server");
        return 1;
    }
    printf("%d\n", ntohs(address.sin_port));
    fflush(stdout);
    for (;;) {
        int client = accept(listener, NULL, NULL);
        if (client < 0) continue;
        pthread_t thread;
        if (pthread_create(&thread, NULL, serve, (void*)(long)client) != 0) {
            close(client);
            continue;
        }
        pthread_detach(thread);
    }
}
