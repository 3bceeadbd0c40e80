#include "daemon/ipc.hpp"

#include <sys/socket.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <cstring>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "daemon/dispatch.hpp"
#include "protocol/reply.hpp"
#include "runtime/accept.hpp"
#include "runtime/io.hpp"
#include "runtime/task.hpp"

namespace kivo::daemon::ipc {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using boost::system::error_code;
using runtime::Awaitable;

namespace {

constexpr std::size_t kReadLimit = kMaxRequestLine + 1;
constexpr const char* kTooLarge = "Command timeout or too large";
constexpr const char* kInvalid = "Invalid command";
// How long the tasks of a prepare-restart wait may take to end once it is over.
constexpr auto kRestartWaitEnd = std::chrono::seconds(2);

struct ReadOutcome {
    bool ok = false;          // a line (or the stream's end) within the limits and the deadline
    std::string line;         // the request line, line feed included
    std::string after;        // bytes that came after the line feed
};

// Reads up to and including the first line feed, or to the end of the stream;
// at most kReadLimit bytes in total, before `deadline`.
Awaitable<ReadOutcome> read_request_line(stream_protocol::socket& socket, runtime::TimePoint deadline) {
    ReadOutcome out;
    std::string buffer;
    buffer.reserve(kMaxRequestLine);
    auto ex = co_await asio::this_coro::executor;
    runtime::ReadDeadline limit(ex, deadline, [&socket] {
        error_code ignored;
        socket.cancel(ignored);
    });
    char chunk[kMaxRequestLine];
    for (;;) {
        std::size_t room = kReadLimit - buffer.size();
        error_code ec;
        auto read = socket.async_read_some(asio::buffer(chunk, std::min(room, sizeof chunk)),
                                           asio::redirect_error(asio::use_awaitable, ec));
        auto n = co_await limit.read(std::move(read));
        if (!n || limit.expired()) co_return out;  // the deadline passed
        if (ec == asio::error::eof) {
            out.line = std::move(buffer);
            out.ok = true;
            co_return out;
        }
        if (ec) co_return out;
        buffer.append(chunk, *n);
        if (auto lf = buffer.find('\n'); lf != std::string::npos) {
            if (lf + 1 > kMaxRequestLine) co_return out;
            out.after = buffer.substr(lf + 1);
            buffer.resize(lf + 1);
            out.line = std::move(buffer);
            out.ok = true;
            co_return out;
        }
        if (buffer.size() > kMaxRequestLine) co_return out;
    }
}

Awaitable<bool> write_reply(stream_protocol::socket& socket, const Json& reply) {
    std::string bytes = dump_compact(reply);
    bytes.push_back('\n');
    error_code ec;
    co_await asio::async_write(socket, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

// True when the client has closed, failed, or sent anything more: every one of
// those means nobody is waiting for this reply any more.
bool client_gone(stream_protocol::socket& socket) {
    char byte;
    ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    return true;
}

bool is_grant(const Json& reply) {
    auto ok = reply.find("ok");
    return ok != reply.end() && ok->is_boolean() && ok->get<bool>();
}

Awaitable<void> withdraw_restart(const App& app) {
    protocol::Request abort{protocol::Action::AbortRestart, std::nullopt, std::nullopt};
    (void)co_await call(app, std::move(abort));
}

// Sets `left` when the client sends anything more, closes or fails: every one
// of those means nobody is waiting for the reply any more.
Awaitable<void> watch_client(stream_protocol::socket& socket, runtime::Event left) {
    char byte;
    error_code ec;
    co_await socket.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
    left.set();
}

// prepare-restart: the dispatcher's answer, unless the client goes away first.
// Returns nullopt when the client left (no reply is written).
Awaitable<std::optional<Json>> await_restart(stream_protocol::socket& socket, const App& app,
                                             protocol::Request request, bool bytes_pending) {
    auto wait = [&](runtime::TaskScope& tasks) -> Awaitable<std::optional<Json>> {
        runtime::Event client_left;
        if (bytes_pending)
            client_left.set();
        else
            tasks.spawn(watch_client(socket, client_left)).detach();
        auto answer = co_await call_unless(app, std::move(request), client_left);
        if (!client_left.is_set()) co_return answer;
        // An answer that slipped in before the client was seen leaving is a
        // grant nobody will hear of: give it back.
        if (answer && is_grant(*answer)) co_await withdraw_restart(app);
        co_return std::nullopt;
    };
    co_return co_await runtime::scoped(kRestartWaitEnd, std::move(wait));
}

Awaitable<void> serve_connection(UniqueFd connection, App app) {
    auto deadline = runtime::Clock::now() + app.limits.request_read;
    auto ex = co_await asio::this_coro::executor;
    stream_protocol::socket socket(ex);
    error_code ec;
    socket.assign(stream_protocol(), connection.get(), ec);
    if (ec) co_return;  // not taken by the runtime: closed with `connection`
    connection.release();
    auto read = co_await read_request_line(socket, deadline);
    Json reply;
    bool prepare_restart = false;
    if (!read.ok || !unicode::is_valid_utf8(read.line)) {
        reply = protocol::error_reply(kTooLarge);
    } else {
        std::optional<protocol::Request> request;
        try {
            request = protocol::Request::parse(read.line);
        } catch (const std::exception&) {
            reply = protocol::error_reply(kInvalid);
        }
        if (request) {
            bool valid_status = false;
            if (request->action == protocol::Action::Status) {
                try {
                    request->validate();
                    valid_status = true;
                } catch (const Error&) {
                    // The dispatcher answers it with the validation sentence.
                }
            }
            if (valid_status) {
                auto status = co_await status_snapshot(app);
                reply = status.to_json();
            } else if (request->action == protocol::Action::PrepareRestart) {
                prepare_restart = true;
                auto answer = co_await await_restart(socket, app, std::move(*request), !read.after.empty());
                if (!answer) co_return;
                reply = std::move(*answer);
                if (is_grant(reply) && client_gone(socket)) {
                    co_await withdraw_restart(app);
                    co_return;
                }
            } else {
                reply = co_await call(app, std::move(*request));
            }
        }
    }
    bool written = co_await write_reply(socket, reply);
    if (!written && prepare_restart) co_await withdraw_restart(app);
    error_code ignored;
    socket.shutdown(stream_protocol::socket::shutdown_send, ignored);
}

}  // namespace

Awaitable<void> serve(runtime::TaskScope& connections, UniqueFd listener, App app) {
    runtime::ServeConnection serve_one = [app](UniqueFd connection) {
        return serve_connection(std::move(connection), app);
    };
    runtime::AcceptOptions options;
    co_await runtime::accept_loop(std::move(listener), connections, std::move(serve_one), std::move(options));
}

}  // namespace kivo::daemon::ipc
