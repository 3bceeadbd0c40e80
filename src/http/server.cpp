// The one file that holds Beast: its parser reads heads and bodies; the
// decisions are the frame's (http/frame.hpp), the answers are written here.

#include "http/server.hpp"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <map>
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
// Connections turned away in one go before the accept loop lets the other
// tasks of its thread run: a flood must not hold the thread.
constexpr int kRefusalsPerTurn = 64;

// What every connection task shares: the table, the options, how many
// connections are being served, which of them wait for their next request,
// and which refusals have been logged already.
struct Shared {
    std::shared_ptr<const Router> router;
    ServerOptions options;
    std::atomic<std::size_t> served{0};
    int capped_in_a_row = 0;  // the accept loop's own
    std::mutex mutex;
    std::set<uid_t> refused_users;
    bool lookup_failure_logged = false;

    // Kept-alive connections between two requests, by when they fell idle
    // (a counter, so the first is the longest idle): their sockets, open for
    // as long as they are listed.
    std::mutex idle_mutex;
    std::map<std::uint64_t, int> idle;
    std::uint64_t idle_count = 0;

    // Makes room when the cap is reached: the connection idle longest is shut
    // down, which ends its wait for a request and with it its task. A
    // connection in the middle of a request is never listed. False when none
    // is idle.
    bool close_longest_idle() {
        std::lock_guard lock(idle_mutex);
        if (idle.empty()) return false;
        ::shutdown(idle.begin()->second, SHUT_RDWR);
        idle.erase(idle.begin());
        return true;
    }
};

// A connection listed as idle for as long as this lives: it must go before
// the socket closes, so that a listed socket is always still open.
class IdleMark {
public:
    IdleMark(Shared& shared, int fd) : shared_(shared) {
        std::lock_guard lock(shared_.idle_mutex);
        key_ = ++shared_.idle_count;
        shared_.idle.emplace(key_, fd);
    }
    ~IdleMark() {
        std::lock_guard lock(shared_.idle_mutex);
        shared_.idle.erase(key_);
    }
    IdleMark(const IdleMark&) = delete;
    IdleMark& operator=(const IdleMark&) = delete;

private:
    Shared& shared_;
    std::uint64_t key_ = 0;
};

// One connection counted against the cap for as long as its task lives
// (also when the task is dropped before it starts).
class Slot {
public:
    explicit Slot(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) { ++shared_->served; }
    Slot(Slot&& other) noexcept : shared_(std::move(other.shared_)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
        if (shared_) --shared_->served;
    }
    const std::shared_ptr<Shared>& owner() const { return shared_; }

private:
    std::shared_ptr<Shared> shared_;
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

// The parser as every request gets it: the head under its limit, lengths
// left to the frame to judge per route once the head is known.
void prepare(Parser& parser, const ServerLimits& limits) {
    parser.header_limit(static_cast<std::uint32_t>(limits.head_bytes));
    parser.body_limit(boost::none);
}

Response head_refusal(const error_code& ec) {
    auto refused = ec == bhttp::error::header_limit ? text(431, "Request header fields too large")
                                                     : text(400, "Malformed request: " + ec.message());
    refused.close = true;
    return refused;
}

// Everything a body brings counts: payload, chunk sizes, extensions and
// trailer together stay within the route's limit and the framing allowance.
std::size_t body_allowance(const Plan& plan, const ServerLimits& limits) { return plan.limit + limits.framing_bytes; }

// The refusal for a body the parser gave up on (not the client leaving).
Response body_refusal(const error_code& ec) {
    // buffer_overflow: one line the parser needs whole (a chunk's size and
    // extensions, the trailer) filled the connection's buffer.
    if (ec == bhttp::error::body_limit || ec == bhttp::error::buffer_overflow) return body_too_large();
    return body_unreadable(ec.message());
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

// Answers a connection that will not be served and closes it there and then:
// one attempt to write, nothing waited for. What the client already sent is
// taken first, so that the close does not reset the answer away; what it
// sends later is not waited for.
void turn_away(UniqueFd fd, const Response& response) {
    std::string bytes = serialize_head(response);
    bytes += response.payload();
    (void)::send(fd.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    std::array<char, 16384> sink;
    for (std::size_t taken = 0; taken < 4 * sink.size();) {
        auto n = ::recv(fd.get(), sink.data(), sink.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        taken += static_cast<std::size_t>(n);
    }
    ::shutdown(fd.get(), SHUT_WR);
}

// The accept loop's way to take a connection: another account's is refused
// before it costs a task, and one of ours beyond the cap is told to come back.
// Each refusal closes its descriptor at once, so a flood of them holds none.
UniqueFd take_connection(int listener, error_code& ec, Shared& shared) {
    for (int refused = 0; refused < kRefusalsPerTurn; ++refused) {
        auto fd = runtime::accept_cloexec(listener, ec);
        if (!fd) return fd;
        if (!admit(fd.get(), shared)) {
            auto response = text(403, std::string(kLocalAccessOnly));
            response.close = true;
            turn_away(std::move(fd), response);
            continue;
        }
        const std::size_t cap = shared.options.limits.connections;
        // The closed one leaves its slot a moment later: until then one
        // more connection than the cap is served.
        if (shared.served.load() >= cap && shared.close_longest_idle()) {
            log::debug(kTarget, "http_idle_connection_closed", {{"limit", static_cast<std::uint64_t>(cap)}});
            shared.capped_in_a_row = 0;
            return fd;
        }
        if (shared.served.load() >= cap) {
            ++shared.capped_in_a_row;
            if ((shared.capped_in_a_row & (shared.capped_in_a_row - 1)) == 0)
                log::warn(kTarget, "http_connections_capped",
                          {{"limit", static_cast<std::uint64_t>(cap)}, {"refused_in_a_row", shared.capped_in_a_row}});
            auto response = text(503, "Too many connections; try again");
            response.close = true;
            turn_away(std::move(fd), response);
            continue;
        }
        shared.capped_in_a_row = 0;
        return fd;
    }
    ec = asio::error::would_block;  // more wait: the loop comes back once the thread had its turn
    return UniqueFd();
}

class Connection {
public:
    Connection(tcp::socket socket, std::shared_ptr<Shared> shared)
        : socket_(std::move(socket)),
          shared_(std::move(shared)),
          limits_(shared_->options.limits),
          buffer_(limits_.head_bytes + kReadChunk) {}

    Awaitable<void> run(Clock::time_point accepted);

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
    Awaitable<std::optional<Response>> read_body(Parser& parser, const Plan& plan, std::string& body);

    tcp::socket socket_;
    std::shared_ptr<Shared> shared_;
    const ServerLimits& limits_;
    // What the parser has not taken yet. Bounded, so that a line the parser
    // needs whole (a chunk's size and extensions, the trailer) cannot grow
    // without end.
    beast::flat_buffer buffer_;
};

// Between requests: true once the next one starts arriving, false when the
// connection stays idle too long or ends, or is shut down to make room for a
// new one (the longest idle first, once the cap is reached).
Awaitable<bool> Connection::wait_for_request() {
    if (buffer_.size() > 0) co_return true;  // already here, sent behind the last one
    auto ex = co_await asio::this_coro::executor;
    IdleMark mark(*shared_, socket_.native_handle());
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

// Reads the body the plan asked for into `body`, or the refusal to send
// instead; nullopt with the parser not done when the client left.
Awaitable<std::optional<Response>> Connection::read_body(Parser& parser, const Plan& plan, std::string& body) {
    auto ex = co_await asio::this_coro::executor;
    parser.body_limit(plan.limit);
    const std::size_t allowed = body_allowance(plan, limits_);
    std::size_t taken = 0;
    runtime::ReadDeadline deadline(ex, Clock::now() + limits_.body, canceller());
    error_code ec;
    while (!parser.is_done()) {
        auto read = co_await deadline.read(
            bhttp::async_read_some(socket_, buffer_, parser, asio::redirect_error(asio::use_awaitable, ec)));
        if (!read || deadline.expired()) co_return body_unreadable("the body did not arrive in time");
        if (ec && client_gone(ec)) co_return std::nullopt;
        if (ec) co_return body_refusal(ec);
        taken += *read;
        if (taken > allowed) co_return body_too_large();
    }
    body = std::move(parser.get().body());
    co_return std::nullopt;
}

Awaitable<void> Connection::run(Clock::time_point accepted) {
    auto ex = co_await asio::this_coro::executor;
    bool first = true;
    for (;;) {
        Clock::time_point head_deadline = accepted + limits_.head;
        if (!first) {
            if (!co_await wait_for_request()) co_return;
            head_deadline = Clock::now() + limits_.head;
        }
        first = false;

        Parser parser;
        prepare(parser, limits_);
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
            if (co_await send(head_refusal(ec), false)) co_await close_gently();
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
                response = co_await read_body(parser, plan, body);
                if (response)
                    add_security_headers(*response);
                else if (parser.is_done())
                    body_read = true;
                else
                    co_return;  // the client left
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
            // Sent: what the answer holds is let go before the drain.
            response.reset();
            co_await close_gently();
            co_return;
        }
    }
}

// A connection take_connection admitted: another account's request never
// reaches the parser.
Awaitable<void> serve_connection(UniqueFd fd, Slot slot) {
    auto accepted = Clock::now();
    auto ex = co_await asio::this_coro::executor;
    tcp::socket socket(ex);
    error_code ec;
    socket.assign(tcp::v4(), fd.get(), ec);
    if (ec) co_return;  // not taken by the socket: closed with `fd`
    fd.release();
    Connection connection(std::move(socket), slot.owner());
    co_await connection.run(accepted);
}

}  // namespace

Awaitable<void> serve(runtime::TaskScope& connections, UniqueFd listener, std::shared_ptr<const Router> router,
                      ServerOptions options) {
    auto shared = std::make_shared<Shared>();
    shared->router = std::move(router);
    shared->options = std::move(options);
    runtime::ServeConnection serve_one = [shared](UniqueFd connection) {
        return serve_connection(std::move(connection), Slot(shared));
    };
    runtime::AcceptOptions accept;
    accept.log_target = kTarget;
    accept.failure_event = "http_accept_failed";
    accept.accept = [shared](int listener, error_code& ec) { return take_connection(listener, ec, *shared); };
    co_await runtime::accept_loop(std::move(listener), connections, std::move(serve_one), std::move(accept));
}

std::vector<unsigned> frame_statuses(std::string_view wire, const Router& router, const ServerOptions& options) {
    const auto& limits = options.limits;
    // At most what the connection's buffer holds is before the parser at once.
    const std::size_t window = limits.head_bytes + kReadChunk;
    std::size_t at = 0;
    enum class Fed { Done, Ended, Failed };
    // Feeds `parser` until `done` holds, as the socket's reads would; `taken`
    // counts what it consumed.
    auto feed = [&](Parser& parser, auto done, error_code& ec, std::size_t& taken) {
        while (!done()) {
            auto slice = wire.substr(at, window);
            if (slice.empty()) return Fed::Ended;
            auto n = parser.put(asio::buffer(slice.data(), slice.size()), ec);
            at += n;
            taken += n;
            if (ec == bhttp::error::need_more) {
                ec = {};
                if (n > 0) continue;
                if (slice.size() < window) return Fed::Ended;  // the client stopped sending
                ec = bhttp::error::buffer_overflow;
            }
            if (ec) return Fed::Failed;
        }
        return Fed::Done;
    };
    std::vector<unsigned> statuses;
    for (;;) {
        Parser parser;
        prepare(parser, limits);
        error_code ec;
        std::size_t taken = 0;
        auto fed = feed(parser, [&] { return parser.is_header_done(); }, ec, taken);
        if (fed == Fed::Ended) return statuses;
        if (fed == Fed::Failed) {
            statuses.push_back(head_refusal(ec).status);
            return statuses;
        }
        auto head = head_of(parser);
        auto plan = plan_request(router, options.guard, head);
        if (plan.answer) {
            statuses.push_back(plan.answer->status);
            if (plan.answer->close || !head.keep_alive) return statuses;
            continue;
        }
        std::string body;
        if (plan.body != Body::None && head.has_body()) {
            parser.body_limit(plan.limit);
            parser.eager(true);
            taken = 0;
            fed = feed(parser, [&] { return parser.is_done(); }, ec, taken);
            if (fed == Fed::Ended) return statuses;
            if (fed == Fed::Failed || taken > body_allowance(plan, limits)) {
                statuses.push_back(fed == Fed::Failed ? body_refusal(ec).status : body_too_large().status);
                return statuses;
            }
            body = std::move(parser.get().body());
        } else if (head.has_body()) {
            statuses.push_back(200);  // the route runs; the body is never read
            return statuses;
        }
        try {
            (void)make_call(head, plan, std::move(body));
            statuses.push_back(200);
        } catch (const Refusal& refused) {
            statuses.push_back(refused.response().status);
        }
        if (!head.keep_alive) return statuses;
    }
}

}  // namespace kivo::http
