#include "main/socket_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/unix_socket.hpp"
#include "main/utf8.hpp"

namespace kivo::cli {

namespace {

// The daemon's replies are small JSON objects; this only stops a runaway peer.
constexpr std::size_t kMaxReplyBytes = 64u << 20;

void append_optional(std::string& out, const std::optional<std::string>& value) {
    if (value) append_json_string(out, *value);
    else out += "null";
}

std::string_view trim_ascii(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    auto begin = text.find_first_not_of(blanks);
    if (begin == std::string_view::npos) return {};
    auto end = text.find_last_not_of(blanks);
    return text.substr(begin, end - begin + 1);
}

std::chrono::milliseconds reply_timeout() {
    if (const char* value = std::getenv(kReplyTimeoutVariable); value && *value) {
        char* end = nullptr;
        errno = 0;
        long long ms = std::strtoll(value, &end, 10);
        if (errno == 0 && *end == '\0' && ms > 0 && ms <= INT_MAX) return std::chrono::milliseconds(ms);
    }
    return kReplyTimeout;
}

// The replay path: absolute, every link, "." and ".." resolved; the file must exist.
std::string canonical_path(const std::filesystem::path& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) throw Error(std::strerror(errno));
    std::string text(resolved);
    std::free(resolved);
    return text;
}

}  // namespace

bool is_socket_command(Command command) {
    switch (command) {
        case Command::Toggle:
        case Command::Press:
        case Command::Release:
        case Command::SuperRelease:
        case Command::Start:
        case Command::Stop:
        case Command::Cancel:
        case Command::Recover:
        case Command::ExecuteStart:
        case Command::ExecutePress:
        case Command::SubmitContinue:
        case Command::SubmitStop:
        case Command::Paste:
        case Command::Copy:
        case Command::CopyLastTranscription:
        case Command::TestStart:
        case Command::TestStop:
        case Command::Status:
        case Command::ReloadConfig:
        case Command::ReloadKeys:
        case Command::PrepareRestart:
        case Command::AbortRestart:
        case Command::LastTranscriptionAvailable:
        case Command::RecentDictations:
        case Command::CopyDictation:
        case Command::ExecutionOpen:
        case Command::ExecutionUndo:
        case Command::ExecutionDismiss:
        case Command::DictionaryAccept:
        case Command::DictionaryReject:
        case Command::DictionaryDiscard:
        case Command::Replay:
            return true;
        default:
            return false;
    }
}

std::string encode_request_line(std::string_view action, const std::optional<std::string>& path,
                                const std::optional<std::string>& session_id) {
    if (path && !cli::is_utf8(*path)) throw Error("path contains invalid UTF-8 characters");
    std::string line = "{\"action\":";
    append_json_string(line, action);
    line += ",\"path\":";
    append_optional(line, path);
    line += ",\"session_id\":";
    append_optional(line, session_id);
    line += "}\n";
    return line;
}

std::string reply_output(std::string_view line) {
    std::string_view trimmed = trim_ascii(line);
    Json reply;
    try {
        reply = parse_json_checked(trimmed, {});
    } catch (const Error& e) {
        throw Error(e.causes().empty() ? e.message() : e.causes().front());
    }
    if (reply.is_object()) {
        auto ok = reply.find("ok");
        if (ok != reply.end() && ok->is_boolean() && !ok->get<bool>()) {
            auto error = reply.find("error");
            if (error != reply.end() && error->is_string()) throw Error(error->get<std::string>());
            throw Error("Action failed");
        }
    }
    std::string out(trimmed);
    out += '\n';
    return out;
}

SocketConnection::SocketConnection(const std::filesystem::path& socket_path) {
    try {
        fd_ = unix_socket::connect(socket_path, reply_timeout()).release();
    } catch (const Error& e) {
        throw Error(kNotRunning, {e.message()});
    }
}

SocketConnection::~SocketConnection() {
    if (fd_ >= 0) ::close(fd_);
}

void SocketConnection::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a daemon that hangs up must give an error, not kill us with SIGPIPE.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error(std::strerror(errno));
        }
        if (n == 0) throw Error("failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string SocketConnection::read_line(std::optional<std::chrono::milliseconds> timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
    std::string line;
    char buffer[4096];
    while (true) {
        int wait_ms = -1;
        if (timeout) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) throw Error("deadline has elapsed");
            wait_ms = static_cast<int>(std::min<long long>(left, INT_MAX));
        }
        pollfd pfd{fd_, POLLIN, 0};
        int ready = ::poll(&pfd, 1, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw Error(std::strerror(errno));
        }
        if (ready == 0) continue;  // the deadline check above decides

        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            throw Error(std::strerror(errno));
        }
        if (n == 0) return line;
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        if (auto newline = chunk.find('\n'); newline != std::string_view::npos) {
            line.append(chunk.substr(0, newline + 1));
            return line;
        }
        line.append(chunk);
        if (line.size() > kMaxReplyBytes) throw Error("reply from Kivo is too large");
    }
}

void run_socket_command(const Commands& commands, const std::filesystem::path& runtime_dir) {
    std::optional<std::string> path;
    std::optional<std::string> session_id;
    switch (commands.command) {
        case Command::Replay: path = canonical_path(commands.path); break;
        case Command::CopyDictation:
        case Command::ExecutionOpen:
        case Command::ExecutionUndo:
        case Command::ExecutionDismiss:
        case Command::DictionaryAccept:
        case Command::DictionaryReject:
        case Command::DictionaryDiscard: session_id = commands.session_id; break;
        default: break;
    }
    SocketConnection connection(runtime_dir / "kivo.sock");
    connection.write_all(encode_request_line(command_name(commands.command), path, session_id));
    std::optional<std::chrono::milliseconds> timeout;
    if (commands.command != Command::PrepareRestart) timeout = reply_timeout();
    std::string output = reply_output(connection.read_line(timeout));

    if (std::fwrite(output.data(), 1, output.size(), stdout) != output.size() || std::fflush(stdout) != 0)
        throw Error(std::strerror(errno));
}

}  // namespace kivo::cli
