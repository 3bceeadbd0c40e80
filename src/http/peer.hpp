#pragma once
// Which local account is at the other end of a loopback TCP connection. The
// access guard stops browsers, not other users' programs: any account on the
// machine could read the request token and, with it, the provider keys. The
// kernel's socket diagnostics (NETLINK_SOCK_DIAG) name the owner of the
// client's socket; only our own user is served.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::http {

// An IPv4 TCP connection as the server sees it (network byte order).
struct Connection {
    std::uint32_t local_address = 0;
    std::uint16_t local_port = 0;
    std::uint32_t peer_address = 0;
    std::uint16_t peer_port = 0;
};

struct PeerVerdict {
    enum class Kind {
        Admitted,  // a live socket of the expected user
        Foreign,   // a live socket of another user (`uid`)
        Gone,      // no such socket, or one already closed by its owner
        Failed,    // the lookup itself failed (`error`)
    };
    Kind kind = Kind::Failed;
    std::optional<uid_t> uid;
    std::string error;
};

// The one request of the lookup: an exact match on the client's socket (the
// peer as source), no dump.
std::string peer_lookup_request(const Connection& connection);

// Reads the kernel's answer to that request.
PeerVerdict read_peer_lookup(std::string_view reply, const Connection& connection, uid_t expected);

// Both ends of a connected socket; nullopt when it is not IPv4 or has gone.
std::optional<Connection> connection_of(int socket_fd);

// The lookup for `connection`: the kernel answers within the send, so it
// never blocks (tens of microseconds). Every lookup of the process shares one
// netlink socket, from any thread.
PeerVerdict check_peer_user(const Connection& connection, uid_t expected);

// The same lookup the other way round, for a client about to trust a port:
// who owns the socket that listens for connections to 127.0.0.1:<port>.
struct ListenerOwner {
    std::optional<uid_t> uid;  // none: nothing listens there
};
std::string listener_lookup_request(std::uint16_t port);
// Throws kivo::Error when the reply is not an answer about that port.
ListenerOwner read_listener_lookup(std::string_view reply, std::uint16_t port);
// Throws kivo::Error when the lookup fails.
ListenerOwner listener_owner(std::uint16_t port);

}  // namespace kivo::http
