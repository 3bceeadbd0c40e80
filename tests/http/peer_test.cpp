#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "http/peer.hpp"
#include "support/http_client.hpp"
#include "support/support.hpp"

namespace kivo::http {
namespace {

const Connection kConnection{htonl(INADDR_LOOPBACK), htons(17843), htonl(INADDR_LOOPBACK), htons(40000)};

struct Record {
    nlmsghdr header;
    inet_diag_msg message;
};

// The kernel's record of the client's socket.
std::string record(std::uint32_t uid, std::uint32_t inode, std::uint8_t state = TCP_ESTABLISHED,
                   std::uint16_t peer_port = htons(40000)) {
    Record r;
    std::memset(&r, 0, sizeof r);
    r.header.nlmsg_len = sizeof r;
    r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    r.message.idiag_family = AF_INET;
    r.message.idiag_state = state;
    r.message.id.idiag_sport = peer_port;
    r.message.id.idiag_dport = kConnection.local_port;
    r.message.id.idiag_src[0] = kConnection.peer_address;
    r.message.id.idiag_dst[0] = kConnection.local_address;
    r.message.idiag_uid = uid;
    r.message.idiag_inode = inode;
    return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

std::string error_reply(int error) {
    struct {
        nlmsghdr header;
        nlmsgerr error;
    } e;
    std::memset(&e, 0, sizeof e);
    e.header.nlmsg_len = sizeof e;
    e.header.nlmsg_type = NLMSG_ERROR;
    e.error.error = -error;
    return std::string(reinterpret_cast<const char*>(&e), sizeof e);
}

TEST(Peer, TheRequestAsksForExactlyTheClientsSocket) {
    auto bytes = peer_lookup_request(kConnection);
    ASSERT_EQ(bytes.size(), sizeof(nlmsghdr) + sizeof(inet_diag_req_v2));
    nlmsghdr header;
    inet_diag_req_v2 request;
    std::memcpy(&header, bytes.data(), sizeof header);
    std::memcpy(&request, bytes.data() + sizeof header, sizeof request);
    EXPECT_EQ(header.nlmsg_len, bytes.size());
    EXPECT_EQ(header.nlmsg_type, SOCK_DIAG_BY_FAMILY);
    EXPECT_EQ(header.nlmsg_flags, NLM_F_REQUEST);  // no dump
    EXPECT_EQ(request.sdiag_family, AF_INET);
    EXPECT_EQ(request.sdiag_protocol, IPPROTO_TCP);
    EXPECT_EQ(request.id.idiag_sport, htons(40000));
    EXPECT_EQ(request.id.idiag_dport, htons(17843));
    EXPECT_EQ(request.id.idiag_cookie[0], INET_DIAG_NOCOOKIE);
    EXPECT_EQ(request.id.idiag_cookie[1], INET_DIAG_NOCOOKIE);
}

TEST(Peer, ReadsTheKernelsAnswer) {
    using Kind = PeerVerdict::Kind;
    struct Case {
        std::string name;
        std::string reply;
        Kind kind;
    };
    const std::vector<Case> cases = {
        {"ours", record(1000, 77), Kind::Admitted},
        {"another user", record(1001, 77), Kind::Foreign},
        {"root's", record(0, 77), Kind::Foreign},
        {"closed by its owner", record(0, 0), Kind::Gone},
        {"a listener", record(1000, 77, TCP_LISTEN), Kind::Gone},
        {"no such socket", error_reply(ENOENT), Kind::Gone},
        {"refused lookup", error_reply(EPERM), Kind::Failed},
        {"another socket", record(1000, 77, TCP_ESTABLISHED, htons(40001)), Kind::Failed},
        {"cut short", record(1000, 77).substr(0, 20), Kind::Failed},
        {"nothing", "", Kind::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = read_peer_lookup(c.reply, kConnection, 1000);
        EXPECT_EQ(v.kind, c.kind) << v.error;
        if (c.kind == Kind::Foreign) {
            EXPECT_TRUE(v.uid.has_value());
        }
    }
}

// A real loopback connection: the server side and the client side.
struct Loopback {
    UniqueFd client, server;
    Loopback() {
        auto [listener, port] = test::listen_loopback();
        client.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        server.reset(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
};

TEST(Peer, LooksUpARealClient) {
    Loopback loop;
    auto connection = connection_of(loop.server.get());
    ASSERT_TRUE(connection.has_value());
    auto ours = check_peer_user(*connection, ::geteuid());
    EXPECT_EQ(ours.kind, PeerVerdict::Kind::Admitted) << ours.error;
    auto theirs = check_peer_user(*connection, ::geteuid() + 1);
    EXPECT_EQ(theirs.kind, PeerVerdict::Kind::Foreign);
    EXPECT_EQ(theirs.uid, ::geteuid());

    // Once the client has closed its socket, nobody is there to serve.
    loop.client.reset();
    EXPECT_TRUE(test::eventually([&] { return check_peer_user(*connection, ::geteuid()).kind == PeerVerdict::Kind::Gone; }));
}

TEST(Peer, ReadsWhoListensOnAPort) {
    auto listener = [](std::uint32_t uid, std::uint8_t state, std::uint16_t port) {
        auto bytes = record(uid, 77, state);
        Record r;
        std::memcpy(&r, bytes.data(), sizeof r);
        r.message.id.idiag_sport = htons(port);
        r.message.id.idiag_dport = 0;
        return std::string(reinterpret_cast<const char*>(&r), sizeof r);
    };
    struct Case {
        std::string name;
        std::string reply;
        std::optional<uid_t> uid;  // nullopt: nobody listens
        bool fails = false;
    };
    const std::vector<Case> cases = {
        {"our listener", listener(1000, TCP_LISTEN, 17843), 1000},
        {"another account's", listener(65534, TCP_LISTEN, 17843), 65534},
        {"root's", listener(0, TCP_LISTEN, 17843), 0},
        {"nothing listens", error_reply(ENOENT), std::nullopt},
        {"not a listener", listener(65534, TCP_ESTABLISHED, 17843), std::nullopt},
        {"another port", listener(1000, TCP_LISTEN, 17844), std::nullopt, true},
        {"refused lookup", error_reply(EPERM), std::nullopt, true},
        {"cut short", listener(1000, TCP_LISTEN, 17843).substr(0, 20), std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fails) {
            EXPECT_THROW(read_listener_lookup(c.reply, 17843), Error);
            continue;
        }
        EXPECT_EQ(read_listener_lookup(c.reply, 17843).uid, c.uid);
    }
}

TEST(Peer, FindsTheOwnerOfARealListener) {
    auto [ours, port] = test::listen_loopback();
    EXPECT_EQ(listener_owner(port).uid, ::geteuid());
    ours.reset();
    EXPECT_EQ(listener_owner(port).uid, std::nullopt);

    // One bound to every address takes 127.0.0.1's connections too.
    UniqueFd any(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ASSERT_EQ(::bind(any.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(any.get(), 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(any.get(), reinterpret_cast<sockaddr*>(&address), &length);
    EXPECT_EQ(listener_owner(ntohs(address.sin_port)).uid, ::geteuid());

    if (auto why = test::cannot_run_as_nobody()) GTEST_SKIP() << *why;
    test::ForeignListener theirs;
    EXPECT_EQ(listener_owner(theirs.port()).uid, 65534u);
}

TEST(Peer, LookupsFromManyThreadsShareTheOneSocket) {
    Loopback loop;
    auto connection = connection_of(loop.server.get());
    ASSERT_TRUE(connection.has_value());
    // The process's sock_diag sockets: its socket descriptors that the
    // netlink table lists with protocol 4 (NETLINK_SOCK_DIAG).
    auto diag_sockets = [] {
        std::set<std::string> inodes;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            auto target = std::filesystem::read_symlink(entry.path(), ec).string();
            if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
        }
        int n = 0;
        std::ifstream table("/proc/self/net/netlink");
        std::string line;
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string field, protocol, inode;
            fields >> field >> protocol;
            while (fields >> field) inode = field;
            if (protocol == "4" && inodes.contains(inode)) ++n;
        }
        return n;
    };
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                if (check_peer_user(*connection, ::geteuid()).kind != PeerVerdict::Kind::Admitted) ++wrong;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(diag_sockets(), 1);
}

}  // namespace
}  // namespace kivo::http
