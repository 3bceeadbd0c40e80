#include "stand_in_daemon.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "core/unix_socket.hpp"

namespace kivo::test {

using namespace std::chrono_literals;

StandInDaemon::StandInDaemon(const std::filesystem::path& socket_path, Responder respond)
    : respond_(respond ? std::move(respond) : always(Answer{})) {
    std::filesystem::create_directories(socket_path.parent_path());
    ::chmod(socket_path.parent_path().c_str(), 0700);
    listener_ = unix_socket::listen(socket_path).release();
    thread_ = std::thread([this] { serve(); });
}

StandInDaemon::~StandInDaemon() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
}

StandInDaemon::Responder StandInDaemon::always(Answer answer) {
    return [answer](const std::string&) { return answer; };
}

std::vector<std::string> StandInDaemon::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

int StandInDaemon::count(std::string_view line) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& r : requests_) {
        std::string_view v = r;
        if (!v.empty() && v.back() == '\n') v.remove_suffix(1);
        if (v == line) ++n;
    }
    return n;
}

bool StandInDaemon::wait_readable(int fd, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
}

void StandInDaemon::serve() {
    constexpr auto forever = std::chrono::hours(1);
    while (wait_readable(listener_, forever)) {
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // The request line, as the daemon reads it: up to the newline, the end
        // of the stream, 2 s of silence or 8 KiB.
        std::string line;
        char c;
        while (line.size() < 8192 && wait_readable(client, 2s) && ::read(client, &c, 1) == 1) {
            line += c;
            if (c == '\n') break;
        }
        std::size_t index;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(line);
            index = requests_.size() - 1;
        }
        auto answer = respond_(line);
        if (answer.kind == Answer::Kind::HangUp) {
            ::close(client);
            continue;
        }
        if (answer.kind == Answer::Kind::Reply) {
            std::this_thread::sleep_for(answer.delay);
            // A client that does not wait for the answer may be gone already.
            [[maybe_unused]] auto sent = ::send(client, answer.text.data(), answer.text.size(), MSG_NOSIGNAL);
            // The answer is complete: a reply without a line feed ends here.
            ::shutdown(client, SHUT_WR);
        }
        // Whatever else the client sends before it hangs up belongs to its request.
        char buf[512];
        ssize_t n;
        while (wait_readable(client, forever) && (n = ::read(client, buf, sizeof buf)) > 0) {
            std::lock_guard lock(mutex_);
            requests_[index].append(buf, static_cast<std::size_t>(n));
        }
        ::close(client);
    }
}

}  // namespace kivo::test
