#include "daemon/ipc.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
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
#include "runtime/io.hpp"
#include "runtime/task.hpp"

namespace kivo::daemon::ipc {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
using runtime::Awaitable;

namespace {

constexpr std::size_t kReadLimit = kMaxRequestLine + 1;
constexpr const char* kTooLarge = "Command timeout or too large";
constexpr const char* kInvalid = "Invalid command";
constexpr int kAcceptFailuresBeforeGivingUp = 50;
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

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
    // The deadline cancels the pending read. The timer's handler runs on this
    // coroutine's strand, so it never races the read; racing the two as
    // awaitables would cost two extra coroutines per connection.
    auto expired = std::make_shared<bool>(false);
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    timer.async_wait([&socket, expired](error_code ec) {
        if (ec) return;
        *expired = true;
        socket.cancel(ec);
    });
    char chunk[kMaxRequestLine];
    for (;;) {
        std::size_t room = kReadLimit - buffer.size();
        error_code ec;
        std::size_t n = co_await socket.async_read_some(asio::buffer(chunk, std::min(room, sizeof chunk)),
                                                        asio::redirect_error(asio::use_awaitable, ec));
        if (*expired) co_return out;  // the deadline passed
        if (ec == asio::error::eof) {
            out.line = std::move(buffer);
            out.ok = true;
            co_return out;
        }
        if (ec) co_return out;
        buffer.append(chunk, n);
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

// prepare-restart: the dispatcher's answer, unless the client goes away first.
// Returns nullopt when the client left (no reply is written).
Awaitable<std::optional<Json>> await_restart(stream_protocol::socket& socket, const App& app,
                                             protocol::Request request, bool bytes_pending) {
    auto ex = co_await asio::this_coro::executor;
    auto dispatch = runtime::spawn(ex, call(app, std::move(request)));
    bool client_left = bytes_pending;
    if (!client_left) {
        char byte;
        error_code ec;
        auto first = co_await (dispatch.wait() ||
                               socket.async_read_some(asio::buffer(&byte, 1),
                                                      asio::redirect_error(asio::use_awaitable, ec)));
        client_left = first.index() == 1;
    }
    if (client_left) {
        dispatch.abort();
        co_await dispatch.wait();
        // An answer that slipped in before the abort took effect is a grant
        // nobody will hear of: give it back.
        if (!dispatch.error()) {
            auto reply = co_await dispatch.join();
            if (is_grant(reply)) co_await withdraw_restart(app);
        }
        co_return std::nullopt;
    }
    co_return co_await dispatch.join();
}

Awaitable<void> serve_connection(stream_protocol::socket socket, App app) {
    auto deadline = runtime::Clock::now() + app.limits.request_read;
    auto read = co_await read_request_line(socket, deadline);
    Json reply;
    bool prepare_restart = false;
    if (!read.ok || !unicode::is_valid_utf8(read.line)) {
        reply = error_reply(kTooLarge);
    } else {
        std::optional<protocol::Request> request;
        try {
            request = protocol::Request::parse(read.line);
        } catch (const std::exception&) {
            reply = error_reply(kInvalid);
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

bool transient_accept_failure(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
           ec == asio::error::interrupted || ec == asio::error::try_again ||
           ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
}

}  // namespace

Awaitable<void> serve(UniqueFd listener, App app) {
    auto ex = co_await asio::this_coro::executor;
    stream_protocol::acceptor acceptor(ex, stream_protocol(), listener.release());
    acceptor.non_blocking(true);
    int failures = 0;
    for (;;) {
        error_code ec;
        co_await acceptor.async_wait(stream_protocol::acceptor::wait_read,
                                     asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) co_return;
        // Take every connection already waiting: one wake-up serves a burst
        // of clients.
        while (!ec) {
            auto fd = runtime::accept_cloexec(acceptor.native_handle(), ec);
            if (!fd) break;
            stream_protocol::socket socket(ex);
            socket.assign(stream_protocol(), fd.get(), ec);
            if (ec) break;  // the runtime could not take the connection; it is closed
            fd.release();
            failures = 0;
            runtime::spawn(ex, serve_connection(std::move(socket), app)).detach();
        }
        // Nobody else waiting, or a client that hung up before it was taken.
        if (ec == asio::error::would_block || ec == asio::error::try_again ||
            ec == asio::error::connection_aborted || ec == asio::error::interrupted)
            continue;
        ++failures;
        log::error("kivo::daemon", "socket_accept_failed",
                   {{"error", ec.message()}, {"consecutive_failures", failures}});
        if (!transient_accept_failure(ec) || failures >= kAcceptFailuresBeforeGivingUp)
            throw Error("socket service stopped: " + ec.message());
        asio::steady_timer pause(ex, kAcceptBackoff);
        co_await pause.async_wait(asio::use_awaitable);
    }
}

}  // namespace kivo::daemon::ipc
