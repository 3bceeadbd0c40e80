#include "http/peer.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/fd.hpp"

namespace kivo::http {

namespace {

struct LookupMessage {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

PeerVerdict failed(std::string error) {
    PeerVerdict v;
    v.kind = PeerVerdict::Kind::Failed;
    v.error = std::move(error);
    return v;
}

PeerVerdict verdict(PeerVerdict::Kind kind, std::optional<uid_t> uid = std::nullopt) {
    PeerVerdict v;
    v.kind = kind;
    v.uid = uid;
    return v;
}

}  // namespace

std::string peer_lookup_request(const Connection& connection) {
    LookupMessage m;
    std::memset(&m, 0, sizeof m);
    m.header.nlmsg_len = sizeof m;
    m.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    m.header.nlmsg_flags = NLM_F_REQUEST;
    m.header.nlmsg_seq = 1;
    m.request.sdiag_family = AF_INET;
    m.request.sdiag_protocol = IPPROTO_TCP;
    m.request.idiag_states = ~0u;
    // The client's own socket: its source is the peer, its destination us.
    m.request.id.idiag_sport = connection.peer_port;
    m.request.id.idiag_dport = connection.local_port;
    m.request.id.idiag_src[0] = connection.peer_address;
    m.request.id.idiag_dst[0] = connection.local_address;
    m.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    m.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return std::string(reinterpret_cast<const char*>(&m), sizeof m);
}

PeerVerdict read_peer_lookup(std::string_view reply, const Connection& connection, uid_t expected) {
    nlmsghdr header;
    if (reply.size() < sizeof header) return failed("short socket diagnostics reply");
    std::memcpy(&header, reply.data(), sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > reply.size())
        return failed("malformed socket diagnostics reply");
    std::string_view payload = reply.substr(sizeof header, header.nlmsg_len - sizeof header);
    if (header.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr error;
        if (payload.size() < sizeof error) return failed("malformed socket diagnostics error");
        std::memcpy(&error, payload.data(), sizeof error);
        // The client's socket is gone (closed before we looked).
        if (error.error == -ENOENT) return verdict(PeerVerdict::Kind::Gone);
        return failed(std::strerror(-error.error));
    }
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) return failed("unexpected socket diagnostics reply");
    inet_diag_msg message;
    if (payload.size() < sizeof message) return failed("short socket diagnostics record");
    std::memcpy(&message, payload.data(), sizeof message);
    if (message.idiag_family != AF_INET || message.id.idiag_sport != connection.peer_port ||
        message.id.idiag_dport != connection.local_port || message.id.idiag_src[0] != connection.peer_address ||
        message.id.idiag_dst[0] != connection.local_address)
        return failed("socket diagnostics answered for another socket");
    // A socket its owner has closed reads as user 0 with no inode; a
    // listener is never the client.
    if (message.idiag_inode == 0 || message.idiag_state == TCP_LISTEN) return verdict(PeerVerdict::Kind::Gone);
    if (message.idiag_uid != expected) return verdict(PeerVerdict::Kind::Foreign, message.idiag_uid);
    return verdict(PeerVerdict::Kind::Admitted, message.idiag_uid);
}

std::optional<Connection> connection_of(int socket_fd) {
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t local_length = sizeof local;
    socklen_t peer_length = sizeof peer;
    if (::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) return std::nullopt;
    if (::getpeername(socket_fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) return std::nullopt;
    if (local.sin_family != AF_INET || peer.sin_family != AF_INET) return std::nullopt;
    return Connection{local.sin_addr.s_addr, local.sin_port, peer.sin_addr.s_addr, peer.sin_port};
}

PeerVerdict check_peer_user(const Connection& connection, uid_t expected) {
    UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag) return failed(std::string("could not open socket diagnostics: ") + std::strerror(errno));
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    auto request = peer_lookup_request(connection);
    auto sent = ::sendto(diag.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                         sizeof kernel);
    if (sent != static_cast<ssize_t>(request.size()))
        return failed(std::string("could not ask socket diagnostics: ") + std::strerror(errno));
    // The kernel has answered by the time the send returns: nothing to wait for.
    alignas(nlmsghdr) char reply[8192];
    auto got = ::recv(diag.get(), reply, sizeof reply, MSG_DONTWAIT);
    if (got < 0) return failed(std::string("no socket diagnostics answer: ") + std::strerror(errno));
    return read_peer_lookup(std::string_view(reply, static_cast<std::size_t>(got)), connection, expected);
}

}  // namespace kivo::http
