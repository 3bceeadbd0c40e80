#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>

namespace kivo::test {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(0, left));
}

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return v;
    return std::nullopt;
}

HttpConnection::HttpConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        throw std::runtime_error("connect failed");
    }
}

HttpConnection::~HttpConnection() { close(); }

void HttpConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void HttpConnection::shutdown_send() { ::shutdown(fd_, SHUT_WR); }

bool HttpConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool HttpConnection::fill(Clock::time_point deadline) {
    if (ended_) return false;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready <= 0) return true;  // nothing yet
    char chunk[65536];
    auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
        ended_ = true;
        return false;
    }
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

HttpReply HttpConnection::read(bool head_request, std::chrono::milliseconds limit) {
    HttpReply reply;
    auto deadline = Clock::now() + limit;
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (Clock::now() >= deadline || !fill(deadline)) return reply;
    }
    std::string head = pending_.substr(0, end);
    pending_.erase(0, end + 4);
    auto line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    if (status_line.size() < 12) return reply;
    reply.status = std::stoi(status_line.substr(9, 3));
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        auto next = head.find("\r\n", pos);
        if (next == std::string::npos) next = head.size();
        std::string line = head.substr(pos, next - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            reply.headers.emplace_back(lower(line.substr(0, colon)), value);
        }
        pos = next + 2;
    }
    std::size_t length = 0;
    if (auto l = reply.header("content-length"); l && !head_request && reply.status >= 200) length = std::stoul(*l);
    while (pending_.size() < length) {
        if (Clock::now() >= deadline || !fill(deadline)) break;
    }
    reply.body = pending_.substr(0, std::min(length, pending_.size()));
    pending_.erase(0, reply.body.size());
    return reply;
}

bool HttpConnection::closed_within(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline)
        if (!fill(deadline)) return true;
    return ended_;
}

std::pair<UniqueFd, std::uint16_t> listen_loopback() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), 16) != 0 || ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("could not listen on a loopback port");
    return {std::move(fd), ntohs(address.sin_port)};
}

HttpReply http_exchange(std::uint16_t port, std::string_view request, bool head_request) {
    HttpConnection connection(port);
    connection.send(request);
    return connection.read(head_request);
}

namespace {

std::vector<std::string> as_nobody(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", KIVO_PYTHON, "-c"});
    return argv;
}

constexpr const char* kListen = R"(
import socket, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
print(s.getsockname()[1], flush=True)
time.sleep(600)
)";

constexpr const char* kFlood = R"(
import socket, sys, time
port, end, most = int(sys.argv[1]), time.monotonic() + float(sys.argv[2]), int(sys.argv[3])
held = []
for _ in range(most):
    if time.monotonic() >= end:
        break
    try:
        held.append(socket.create_connection(("127.0.0.1", port), timeout=1))
    except OSError:
        time.sleep(0.001)
        continue
    if len(held) > 500:
        held.pop(0).close()
)";

}  // namespace

std::optional<std::string> cannot_run_as_nobody() {
    if (::geteuid() != 0) return "needs root to run a program as another account";
    if (run({"setpriv", "--version"}).status != 0) return "needs setpriv";
    return std::nullopt;
}

ForeignListener::ForeignListener() {
    const auto out = dir_.path() / "port";
    process_ = std::make_unique<BackgroundProcess>(as_nobody({kListen}), dir_.path() / "err", out);
    if (!eventually([&] { return read_file(out).ends_with('\n'); }))
        throw std::runtime_error("nobody's listener did not start: " + read_file(dir_.path() / "err"));
    port_ = static_cast<std::uint16_t>(std::stoi(read_file(out)));
}

ConnectionFlood::ConnectionFlood(std::uint16_t port, int processes, double seconds, int connections) {
    for (int i = 0; i < processes; ++i)
        processes_.push_back(std::make_unique<BackgroundProcess>(
            as_nobody({kFlood, std::to_string(port), std::to_string(seconds), std::to_string(connections)}),
            dir_.path() / ("err" + std::to_string(i))));
}

void ConnectionFlood::wait() {
    for (auto& p : processes_) p->wait(std::chrono::seconds(30));
}

}  // namespace kivo::test
