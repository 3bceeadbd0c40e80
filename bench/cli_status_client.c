/* The smallest useful `kivo status`: connect to the daemon's socket, send the
 * status request line, print the reply line. The baseline the real command is
 * measured against. Usage: cli_status_client <socket path> */
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return 1;
    static const char request[] = "{\"action\":\"status\",\"path\":null,\"session_id\":null}\n";
    if (write(fd, request, sizeof request - 1) != (ssize_t)(sizeof request - 1)) return 1;
    char reply[65536];
    size_t used = 0;
    while (used < sizeof reply) {
        ssize_t n = read(fd, reply + used, sizeof reply - used);
        if (n <= 0) break;
        used += (size_t)n;
        if (memchr(reply + used - n, '\n', (size_t)n)) break;
    }
    close(fd);
    return fwrite(reply, 1, used, stdout) == used ? 0 : 1;
}
