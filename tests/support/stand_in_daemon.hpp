#pragma once
// A stand-in for the daemon's control socket: it records what each client
// sends and answers as the test says, so the short commands, the page commands
// and the tray can run against it as they would against `kivo daemon`.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kivo::test {

class StandInDaemon {
public:
    struct Answer {
        enum class Kind {
            Reply,   // write `text` (after `delay`)
            Silent,  // hold the connection until the client gives up
            HangUp,  // close at once without a word
        };
        Kind kind = Kind::Reply;
        std::string text = "{\"ok\":true}\n";
        std::chrono::milliseconds delay{0};
    };
    // Called with each request line (newline included, when one came).
    using Responder = std::function<Answer(const std::string& request)>;

    // Binds `socket_path` (creating its directory privately) and serves one
    // connection at a time; without a responder every request gets {"ok":true}.
    explicit StandInDaemon(const std::filesystem::path& socket_path, Responder respond = {});
    ~StandInDaemon();
    StandInDaemon(const StandInDaemon&) = delete;
    StandInDaemon& operator=(const StandInDaemon&) = delete;

    static Responder always(Answer answer);

    // Everything each connection sent, in order of arrival: the request line
    // is recorded as soon as it is read, later bytes are added to it.
    std::vector<std::string> requests() const;
    // How many requests were exactly `line` (with or without its newline).
    int count(std::string_view line) const;

private:
    void serve();
    bool wait_readable(int fd, std::chrono::milliseconds limit) const;

    Responder respond_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace kivo::test
