/* A stand-in for the daemon's control socket that answers every request line
 * with a fixed live-status object, one connection at a time, until killed.
 * Used by the CLI start-up benchmark when no daemon runs.
 * Usage: kivo-status-server <socket path> */
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static const char reply[] =
    "{\"config_error\":null,\"elapsed_ms\":0,\"execution_shortcut\":\"SUPER + ALT + D\",\"keys\":{\"cerebras\":true,"
    "\"soniox\":true},\"level\":0.0,\"message\":null,\"mode\":\"dictation\",\"notice\":null,\"overlay_preview_enabled\":"
    "false,\"overlay_shortcuts_enabled\":false,\"partial\":null,\"phase\":\"idle\",\"session_id\":null,\"shortcut\":"
    "\"SUPER + D\"}\n";

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
    unlink(argv[1]);
    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    if (listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 64) != 0) {
        perror("kivo-status-server");
        return 1;
    }
    for (;;) {
        int client = accept(listener, NULL, NULL);
        if (client < 0) continue;
        char line[8192];
        size_t used = 0;
        while (used < sizeof line) {
            ssize_t n = read(client, line + used, sizeof line - used);
            if (n <= 0) break;
            used += (size_t)n;
            if (memchr(line + used - n, '\n', (size_t)n)) break;
        }
        if (write(client, reply, sizeof reply - 1) < 0) perror("kivo-status-server");
        close(client);
    }
}
