#pragma once
// A raw HTTP/1.1 client for the web server's tests: it sends exactly the
// bytes a case spells out (malformed heads, wrong hosts, bodies cut short)
// and reads answers and the connection's end as a client sees them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fd.hpp"
#include "support/support.hpp"

namespace kivo::test {

struct HttpReply {
    int status = 0;  // 0: no answer
    std::vector<std::pair<std::string, std::string>> headers;  // names lower case
    std::string body;

    // The first value of `name`, or nullopt.
    std::optional<std::string> header(std::string_view name) const;
    bool has_header(std::string_view name) const { return header(name).has_value(); }
};

class HttpConnection {
public:
    // Connects to 127.0.0.1:`port`.
    explicit HttpConnection(std::uint16_t port);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // False when the server no longer takes bytes (closed or reset).
    bool send(std::string_view bytes);
    // One answer: the head and a body of its "content-length" (none after a
    // HEAD request). status 0 when none arrives within `limit`.
    HttpReply read(bool head_request = false, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // True when the server ends the connection within `limit` (its end or a
    // reset); bytes that arrive meanwhile are kept for read().
    bool closed_within(std::chrono::milliseconds limit = std::chrono::seconds(5));
    // Ends the sending side (the server then reads the end of the stream).
    void shutdown_send();
    void close();

private:
    // Appends what arrives within `limit`; false at the end of the stream
    // or on a reset.
    bool fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string pending_;
    bool ended_ = false;
};

// A socket listening on 127.0.0.1 at a port the system chose, and that port.
std::pair<UniqueFd, std::uint16_t> listen_loopback();

// One request on a connection of its own.
HttpReply http_exchange(std::uint16_t port, std::string_view request, bool head_request = false);

// Another local account's programs, run as nobody with setpriv: why that
// cannot be done here (not root, no setpriv), or nullopt.
std::optional<std::string> cannot_run_as_nobody();

// nobody's socket listening on 127.0.0.1 at a port the system chose, for as
// long as the object lives.
class ForeignListener {
public:
    ForeignListener();
    std::uint16_t port() const { return port_; }

private:
    TempDir dir_;
    std::unique_ptr<BackgroundProcess> process_;
    std::uint16_t port_ = 0;
};

// `processes` programs of nobody opening up to `connections` connections
// each to 127.0.0.1:`port` as fast as they can for `seconds`, each holding up
// to 500 open (the oldest closed for each new one) and sending nothing.
class ConnectionFlood {
public:
    ConnectionFlood(std::uint16_t port, int processes, double seconds, int connections);
    // Until every process has ended.
    void wait();

private:
    TempDir dir_;
    std::vector<std::unique_ptr<BackgroundProcess>> processes_;
};

}  // namespace kivo::test
