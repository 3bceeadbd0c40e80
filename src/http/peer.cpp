#include "http/peer.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "core/error.hpp"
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

// The one message of a lookup's answer: the kernel's error (a negative
// errno), or else the socket's record. Throws kivo::Error when it is neither.
struct Answer {
    int error = 0;
    inet_diag_msg record{};
};

Answer read_answer(std::string_view reply) {
    nlmsghdr header;
    if (reply.size() < sizeof header) throw Error("short socket diagnostics reply");
    std::memcpy(&header, reply.data(), sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > reply.size())
        throw Error("malformed socket diagnostics reply");
    std::string_view payload = reply.substr(sizeof header, header.nlmsg_len - sizeof header);
    Answer answer;
    if (header.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr error;
        if (payload.size() < sizeof error) throw Error("malformed socket diagnostics error");
        std::memcpy(&error, payload.data(), sizeof error);
        // An error of 0 acknowledges without answering: no record either.
        answer.error = error.error ? error.error : -EPROTO;
        return answer;
    }
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) throw Error("unexpected socket diagnostics reply");
    if (payload.size() < sizeof answer.record) throw Error("short socket diagnostics record");
    std::memcpy(&answer.record, payload.data(), sizeof answer.record);
    return answer;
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
    Answer answer;
    try {
        answer = read_answer(reply);
    } catch (const Error& e) {
        return failed(e.message());
    }
    // The client's socket is gone (closed before we looked).
    if (answer.error == -ENOENT) return verdict(PeerVerdict::Kind::Gone);
    if (answer.error) return failed(std::strerror(-answer.error));
    const auto& message = answer.record;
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

namespace {

// The one netlink socket of the process's lookups: opening one per check
// costs a descriptor and a system call each, which a flood of connections
// turns into a shortage. Lookups take turns on it.
class SockDiag {
public:
    // The kernel's answer to `request` (one message, no dump): it has
    // answered by the time the send returns, so nothing waits.
    std::string ask(std::string request) {
        std::lock_guard lock(mutex_);
        if (!fd_) {
            fd_.reset(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
            if (!fd_) throw Error(std::string("could not open socket diagnostics: ") + std::strerror(errno));
        }
        const std::uint32_t seq = ++seq_;
        std::memcpy(request.data() + offsetof(nlmsghdr, nlmsg_seq), &seq, sizeof seq);
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        auto sent = ::sendto(fd_.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                             sizeof kernel);
        if (sent != static_cast<ssize_t>(request.size())) fail("could not ask socket diagnostics");
        alignas(nlmsghdr) char reply[8192];
        for (;;) {
            auto got = ::recv(fd_.get(), reply, sizeof reply, MSG_DONTWAIT);
            if (got < 0) fail("no socket diagnostics answer");
            // An answer left over from a lookup that gave up is not this one's.
            nlmsghdr header;
            if (static_cast<std::size_t>(got) >= sizeof header) {
                std::memcpy(&header, reply, sizeof header);
                if (header.nlmsg_seq != seq) continue;
            }
            return std::string(reply, static_cast<std::size_t>(got));
        }
    }

private:
    // A socket in an unknown state (a lost or overflowed answer) is not used again.
    [[noreturn]] void fail(const std::string& what) {
        int error = errno;
        fd_.reset();
        throw Error(what + ": " + std::strerror(error));
    }

    std::mutex mutex_;
    UniqueFd fd_;
    std::uint32_t seq_ = 0;
};

SockDiag& sock_diag() {
    static SockDiag one;
    return one;
}

}  // namespace

PeerVerdict check_peer_user(const Connection& connection, uid_t expected) {
    std::string reply;
    try {
        reply = sock_diag().ask(peer_lookup_request(connection));
    } catch (const Error& e) {
        return failed(e.message());
    }
    return read_peer_lookup(reply, connection, expected);
}

std::string listener_lookup_request(std::uint16_t port) {
    LookupMessage m;
    std::memset(&m, 0, sizeof m);
    m.header.nlmsg_len = sizeof m;
    m.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    m.header.nlmsg_flags = NLM_F_REQUEST;
    m.request.sdiag_family = AF_INET;
    m.request.sdiag_protocol = IPPROTO_TCP;
    m.request.idiag_states = 1u << TCP_LISTEN;
    // The socket a connection to 127.0.0.1:<port> reaches: with no remote end,
    // the kernel's exact lookup falls through to the listeners (one bound to
    // any address, or a dual-stack IPv6 one, included).
    m.request.id.idiag_sport = htons(port);
    m.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
    m.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    m.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return std::string(reinterpret_cast<const char*>(&m), sizeof m);
}

ListenerOwner read_listener_lookup(std::string_view reply, std::uint16_t port) {
    ListenerOwner owner;
    auto answer = read_answer(reply);
    if (answer.error == -ENOENT) return owner;  // nothing listens there
    if (answer.error) throw Error(std::strerror(-answer.error));
    if (answer.record.id.idiag_sport != htons(port)) throw Error("socket diagnostics answered for another socket");
    // Only a listener takes new connections; anything else found there
    // (a connection of ours from that port) is not a server.
    if (answer.record.idiag_state != TCP_LISTEN) return owner;
    owner.uid = answer.record.idiag_uid;
    return owner;
}

ListenerOwner listener_owner(std::uint16_t port) {
    return read_listener_lookup(sock_diag().ask(listener_lookup_request(port)), port);
}

}  // namespace kivo::http
