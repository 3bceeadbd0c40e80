#pragma once
// A WebSocket client connection, over TLS (wss://) or, to loopback in tests,
// plain TCP (ws://). Beast stays inside connection.cpp, the costliest file of
// the program to compile; this header needs no Asio beyond the runtime's.
//
// Every operation runs on the connection's own strand, so reads and writes
// may overlap (one read and one write at a time) whatever executor the caller
// is on. Dropping the connection closes its socket at once: no close
// handshake is started, and a TLS connection ends without close_notify.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace kivo::websocket {

// Where a ws:// or wss:// URL leads.
struct Target {
    bool tls = false;
    std::string host;  // an IPv6 address without brackets
    bool host_is_ip = false;
    std::string port;
    std::string host_header;  // the Host header: the host, and the port unless it is the default
    std::string path;         // path and query; "/" when the URL has none
};

// None when `url` is not an absolute ws:// or wss:// URL with a host (and no
// user information or fragment).
std::optional<Target> parse_target(std::string_view url);

struct Options {
    // Added to the upgrade request. No User-Agent is sent unless given here.
    std::vector<std::pair<std::string, std::string>> headers;
    // Largest incoming message (and so frame); a larger one fails the read
    // without sending anything.
    std::size_t max_message = 1024 * 1024;
    std::size_t write_buffer = 128 * 1024;
    std::size_t read_buffer = 128 * 1024;  // the most one read takes in at a time
};

// The connection could not be opened.
class ConnectError : public Error {
public:
    enum class Kind { TimedOut, Refused, Failed };
    ConnectError(Kind kind, std::string message, unsigned status = 0)
        : Error(std::move(message)), kind_(kind), status_(status) {}
    Kind kind() const { return kind_; }
    // The HTTP status with which the server refused the upgrade (Refused).
    unsigned status() const { return status_; }

private:
    Kind kind_;
    unsigned status_;
};

struct Incoming {
    enum class Kind {
        Text,
        Binary,
        Close,   // the server closed with a close frame (the connection ends there, unanswered)
        Ended,   // the connection ended without one (EOF, reset, TLS truncation)
        Failed,  // anything else: a message over the limit, a protocol error, …
    };
    Kind kind = Kind::Failed;
    std::string data;                         // Text, Binary
    std::optional<std::uint16_t> close_code;  // Close: none when the frame carried no code
    std::string error;                        // Failed: why, for logs
};

enum class Sent { Done, TimedOut, Failed };

class Connection {
public:
    // Resolves, connects, sets up TLS for wss (checking the certificate
    // against the system's trust store, which SSL_CERT_FILE overrides, and the
    // host name, which it also sends as SNI) and upgrades, all by `deadline`.
    // Throws ConnectError, or operation_aborted when the caller is cancelled.
    static runtime::Awaitable<Connection> connect(Target target, Options options, runtime::TimePoint deadline);

    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    // Writes one whole message (one frame) and waits until it is written,
    // at most until `deadline` (none: no bound). One write at a time. A
    // write that times out or fails leaves the connection unusable; one that
    // fails shuts it, so that the read under way ends and says why (the
    // peer's close frame, a protocol error).
    runtime::Awaitable<Sent> send_text(std::string text, std::optional<runtime::TimePoint> deadline);
    runtime::Awaitable<Sent> send_binary(std::vector<std::uint8_t> bytes, std::optional<runtime::TimePoint> deadline);

    // Starts reading the next message and returns where it will arrive (a
    // branch of a select). One read at a time. Pings that arrive meanwhile are
    // answered with a pong of the same payload; pongs are skipped.
    runtime::OneShotReceiver<Incoming> receive();

    struct Impl;

private:
    explicit Connection(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace kivo::websocket
