#pragma once
// The client side of the daemon's control socket, used by the commands that
// key bindings run on every key event: one request line out, one reply line
// back. Deliberately plain blocking POSIX I/O: no runtime, TLS or D-Bus on
// this path, because its start-up time is on the user's critical path.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "main/cli.hpp"

namespace kivo::cli {

// What a command that finds no daemon to talk to fails with.
inline constexpr const char* kNotRunning = "Kivo is not running. Start it with systemctl --user start kivo";

// Every command except `prepare-restart` waits this long for the reply line.
inline constexpr std::chrono::milliseconds kReplyTimeout{15000};
// Overrides kReplyTimeout (milliseconds) so tests need not wait 15 s.
inline constexpr const char* kReplyTimeoutVariable = "KIVO_TEST_REPLY_TIMEOUT_MS";

// True for the 32 commands that send their own name as a protocol action.
bool is_socket_command(Command command);

// One compact request object with "action", "path" and "session_id", in that
// order, absent values as null, and a closing line feed. Throws kivo::Error
// "path contains invalid UTF-8 characters" for a path that is not UTF-8.
std::string encode_request_line(std::string_view action, const std::optional<std::string>& path,
                                const std::optional<std::string>& session_id);

// What the command prints for a reply line: the line trimmed, plus one line
// feed. Throws kivo::Error with the reply's "error" (or "Action failed") when
// "ok" is false, and the JSON reader's text when the line is not JSON.
std::string reply_output(std::string_view line);

// A connection to the daemon at `socket_path`. Connecting waits at most the
// reply time-out for the daemon to take the connection (a stuck daemon with a
// full backlog must not hang a key binding), then throws kivo::Error "Kivo is
// not running. Start it with systemctl --user start kivo" with the system's
// error as its cause, as for any failed connection.
class SocketConnection {
public:
    explicit SocketConnection(const std::filesystem::path& socket_path);
    ~SocketConnection();
    SocketConnection(const SocketConnection&) = delete;
    SocketConnection& operator=(const SocketConnection&) = delete;

    void write_all(std::string_view bytes);
    // Reads up to and including the first line feed, or to the end of the
    // stream. nullopt timeout: wait without limit. Throws kivo::Error
    // "deadline has elapsed" when the time runs out.
    std::string read_line(std::optional<std::chrono::milliseconds> timeout);

private:
    int fd_ = -1;
};

// Runs a socket command against `<runtime_dir>/kivo.sock` and prints its
// output on standard output. Throws kivo::Error on failure.
void run_socket_command(const Commands& commands, const std::filesystem::path& runtime_dir);

}  // namespace kivo::cli
