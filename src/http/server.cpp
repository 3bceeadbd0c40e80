// The one file that holds Beast: its parser reads heads and bodies; the
// decisions are the frame's (http/frame.hpp), the answers are written here.

#include "http/server.hpp"

#include <sys/socket.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "http/body.hpp"
#include "http/frame.hpp"
#include "http/peer.hpp"
#include "runtime/accept.hpp"
#include "runtime/io.hpp"
#include "runtime/select.hpp"

namespace kivo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using runtime::Awaitable;
using runtime::Clock;

namespace {

constexpr const char* kTarget = "kivo::http";
constexpr std::size_t kReadChunk = 16384;

// What every connection task shares: the table, the options and which
// refusals have been logged already.
struct Shared {
    std::shared_ptr<const Router> router;
    ServerOptions options;
    std::mutex mutex;
    std::set<uid_t> refused_users;
    bool lookup_failure_logged = false;
};

using Parser = bhttp::request_parser<bhttp::string_body>;

RequestHead head_of(const Parser& parser) {
    const auto& message = parser.get();
    RequestHead head;
    head.method = method_from(std::string_view(message.method_string()));
    head.target = std::string(message.target());
    head.version = message.version();
    for (const auto& field : message) {
        Header h{std::string(field.name_string()), std::string(field.value())};
        for (auto& c : h.name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        head.headers.push_back(std::move(h));
    }
    if (auto length = parser.content_length()) head.content_length = *length;
    head.chunked = parser.chunked();
    // An HTTP/1.0 client gets its answer and the end of the connection.
    head.keep_alive = message.version() >= 11 && message.keep_alive();
    return head;
}

// The client hung up (or the connection broke): nobody to answer.
bool client_gone(const error_code& ec) {
    return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == asio::error::eof ||
           ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::connection_aborted || ec == asio::error::not_connected;
}

// Whether the client's account may be served; logs each kind of refusal once.
bool admit(int fd, Shared& shared) {
    auto connection = connection_of(fd);
    if (!connection) {
        log::debug(kTarget, "http_peer_gone");
        return false;
    }
    auto verdict = check_peer_user(*connection, shared.options.user);
    switch (verdict.kind) {
        case PeerVerdict::Kind::Admitted:
            return true;
        case PeerVerdict::Kind::Gone:
            log::debug(kTarget, "http_peer_gone");
            return false;
        case PeerVerdict::Kind::Foreign: {
            bool first;
            {
                std::lock_guard lock(shared.mutex);
                first = shared.refused_users.insert(*verdict.uid).second;
            }
            if (first) log::warn(kTarget, "http_peer_refused", {{"uid", static_cast<std::uint64_t>(*verdict.uid)}});
            return false;
        }
        case PeerVerdict::Kind::Failed: {
            bool first;
            {
                std::lock_guard lock(shared.mutex);
                first = !std::exchange(shared.lookup_failure_logged, true);
            }
            if (first) log::error(kTarget, "http_peer_check_failed", {{"error", verdict.error}});
            return false;
        }
    }
    return false;
}

class Connection {
public:
    Connection(tcp::socket socket, std::shared_ptr<Shared> shared)
        : socket_(std::move(socket)), shared_(std::move(shared)), limits_(shared_->options.limits) {}

    Awaitable<void> run(Clock::time_point accepted, bool admitted);

private:
    std::function<void()> canceller() {
        return [this] {
            error_code ignored;
            socket_.cancel(ignored);
        };
    }
    Awaitable<bool> wait_for_request();
    Awaitable<bool> send(const Response& response, bool head_only);
    Awaitable<bool> write(std::string_view head, std::string_view payload);
    Awaitable<void> close_gently();
    Awaitable<std::optional<Response>> run_route(const RequestHead& head, Plan& plan, std::string body);

    tcp::socket socket_;
    std::shared_ptr<Shared> shared_;
    const ServerLimits& limits_;
    beast::flat_buffer buffer_;
};

// Between requests: true once the next one starts arriving, false when the
// connection stays idle too long or ends.
Awaitable<bool> Connection::wait_for_request() {
    if (buffer_.size() > 0) co_return true;  // already here, sent behind the last one
    auto ex = co_await asio::this_coro::executor;
    runtime::ReadDeadline idle(ex, Clock::now() + limits_.idle, canceller());
    // Its first bytes go to the buffer the head is parsed from.
    error_code ec;
    auto read = co_await idle.read(
        socket_.async_read_some(buffer_.prepare(kReadChunk), asio::redirect_error(asio::use_awaitable, ec)));
    if (!read || ec || idle.expired()) co_return false;
    buffer_.commit(*read);
    co_return true;
}

Awaitable<bool> Connection::send(const Response& response, bool head_only) {
    std::string head = serialize_head(response);
    co_return co_await write(head, head_only ? std::string_view() : response.payload());
}

Awaitable<bool> Connection::write(std::string_view head, std::string_view payload) {
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(payload)};
    auto ex = co_await asio::this_coro::executor;
    runtime::ReadDeadline deadline(ex, Clock::now() + limits_.write, canceller());
    error_code ec;
    auto written = co_await deadline.read(asio::async_write(socket_, buffers, asio::redirect_error(asio::use_awaitable, ec)));
    co_return written && !ec && !deadline.expired();
}

// Ends the connection after an answer: no more sending, and what the client
// still sends (a body nobody read) is taken and dropped for a while, so that
// closing does not reset the connection under the answer before the client
// has read it.
Awaitable<void> Connection::close_gently() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    auto ex = co_await asio::this_coro::executor;
    runtime::ReadDeadline deadline(ex, Clock::now() + limits_.drain, canceller());
    std::array<char, 16384> sink;
    for (;;) {
        auto n = co_await deadline.read(socket_.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec)));
        if (!n || ec || deadline.expired()) co_return;
    }
}

// While a route runs: sets `left` when the client closes or the connection
// breaks. Bytes of a next request mean the client is still there. A plain
// wait on the socket, whose handler runs on the connection's strand (the
// socket's executor), like the code that ends the watch.
class ClientWatch {
public:
    ClientWatch(tcp::socket& socket, runtime::Event left)
        : socket_(socket), state_(std::make_shared<State>(State{std::move(left)})) {
        arm(socket_, state_);
    }
    ~ClientWatch() {
        state_->active = false;
        error_code ignored;
        socket_.cancel(ignored);  // nothing else waits on the socket meanwhile
    }
    ClientWatch(const ClientWatch&) = delete;
    ClientWatch& operator=(const ClientWatch&) = delete;

private:
    struct State {
        runtime::Event left;
        bool active = true;
    };
    static void arm(tcp::socket& socket, std::shared_ptr<State> state) {
        socket.async_wait(tcp::socket::wait_read, [&socket, state](const error_code& ec) {
            if (!state->active) return;  // the route ended: the socket is the connection's again
            if (ec) {
                state->left.set();
                return;
            }
            char byte;
            auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n > 0) return;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                state->left.set();
                return;
            }
            arm(socket, state);
        });
    }

    tcp::socket& socket_;
    std::shared_ptr<State> state_;
};

// The route's answer, or nullopt when the client left first (the route is
// then aborted).
Awaitable<std::optional<Response>> Connection::run_route(const RequestHead& head, Plan& plan, std::string body) {
    std::optional<Call> call;
    try {
        call.emplace(make_call(head, plan, std::move(body)));
    } catch (const Refusal& refused) {
        co_return refused.response();
    }
    const Handler& handler = plan.route ? plan.route->handler : shared_->router->fallback();
    auto work = handler(std::move(*call));
    auto routed = [&](runtime::TaskScope& scope) -> Awaitable<std::optional<Response>> {
        auto task = scope.spawn(std::move(work));
        runtime::Event left;
        ClientWatch watch(socket_, left);
        auto first = co_await runtime::select(task, left);
        if (first.index() != 0) co_return std::nullopt;
        co_return co_await task.join();
    };
    std::exception_ptr failure;
    try {
        co_return co_await runtime::scoped(limits_.route_end, std::move(routed));
    } catch (const Refusal& refused) {
        co_return refused.response();
    } catch (...) {
        runtime::rethrow_if_aborted();
        failure = std::current_exception();
    }
    auto message = message_of(failure);
    log::error(kTarget, "http_route_failed", {{"method", std::string(method_name(head.method))},
                                              {"path", plan.path},
                                              {"error", message}});
    co_return json(500, Json{{"error", message}});
}

Awaitable<void> Connection::run(Clock::time_point accepted, bool admitted) {
    auto ex = co_await asio::this_coro::executor;
    if (!admitted) {
        auto refused = text(403, std::string(kLocalAccessOnly));
        refused.close = true;
        if (co_await send(refused, false)) co_await close_gently();
        co_return;
    }
    bool first = true;
    for (;;) {
        Clock::time_point head_deadline = accepted + limits_.head;
        if (!first) {
            if (!co_await wait_for_request()) co_return;
            head_deadline = Clock::now() + limits_.head;
        }
        first = false;

        Parser parser;
        parser.header_limit(static_cast<std::uint32_t>(limits_.head_bytes));
        // Lengths are the frame's to judge, per route, once the head is known.
        parser.body_limit(boost::none);
        error_code ec;
        {
            runtime::ReadDeadline deadline(ex, head_deadline, canceller());
            auto read = co_await deadline.read(
                bhttp::async_read_header(socket_, buffer_, parser, asio::redirect_error(asio::use_awaitable, ec)));
            // Too slow: closed without an answer, as a client that never finishes deserves.
            if (!read || deadline.expired()) co_return;
        }
        if (ec) {
            if (client_gone(ec)) co_return;
            auto refused = ec == bhttp::error::header_limit ? text(431, "Request header fields too large")
                                                             : text(400, "Malformed request: " + ec.message());
            refused.close = true;
            if (co_await send(refused, false)) co_await close_gently();
            co_return;
        }

        auto head = head_of(parser);
        auto plan = plan_request(*shared_->router, shared_->options.guard, head);
        std::optional<Response> response = std::move(plan.answer);
        if (!response) {
            std::string body;
            bool body_read = !head.has_body();
            if (plan.body != Body::None && head.has_body()) {
                if (plan.send_continue) {
                    bool asked = co_await write(kContinue, std::string_view());
                    if (!asked) co_return;
                }
                parser.body_limit(plan.limit);
                runtime::ReadDeadline deadline(ex, Clock::now() + limits_.body, canceller());
                auto read = co_await deadline.read(
                    bhttp::async_read(socket_, buffer_, parser, asio::redirect_error(asio::use_awaitable, ec)));
                if (!read || deadline.expired()) {
                    response = body_unreadable("the body did not arrive in time");
                } else if (ec == bhttp::error::body_limit) {
                    response = body_too_large();
                } else if (ec && client_gone(ec)) {
                    co_return;
                } else if (ec) {
                    response = body_unreadable(ec.message());
                } else {
                    body = std::move(parser.get().body());
                    body_read = true;
                }
                if (response) add_security_headers(*response);
            }
            if (!response) {
                response = co_await run_route(head, plan, std::move(body));
                if (!response) co_return;  // the client left
                add_security_headers(*response);
            }
            if (!body_read) response->close = true;
        }
        if (!head.keep_alive) response->close = true;
        if (!co_await send(*response, head.method == Method::Head)) co_return;
        if (response->close) {
            co_await close_gently();
            co_return;
        }
    }
}

Awaitable<void> serve_connection(UniqueFd fd, std::shared_ptr<Shared> shared) {
    auto accepted = Clock::now();
    // Before a byte is read: another account's request never reaches the parser.
    bool admitted = admit(fd.get(), *shared);
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    error_code ec;
    socket.assign(tcp::v4(), fd.get(), ec);
    if (ec) co_return;  // not taken by the socket: closed with `fd`
    fd.release();
    Connection connection(std::move(socket), std::move(shared));
    co_await connection.run(accepted, admitted);
}

}  // namespace

Awaitable<void> serve(runtime::TaskScope& connections, UniqueFd listener, std::shared_ptr<const Router> router,
                      ServerOptions options) {
    auto shared = std::make_shared<Shared>();
    shared->router = std::move(router);
    shared->options = std::move(options);
    runtime::ServeConnection serve_one = [shared](UniqueFd connection) {
        return serve_connection(std::move(connection), shared);
    };
    runtime::AcceptOptions accept;
    accept.log_target = kTarget;
    accept.failure_event = "http_accept_failed";
    co_await runtime::accept_loop(std::move(listener), connections, std::move(serve_one), std::move(accept));
}

}  // namespace kivo::http
