// The one translation unit that compiles Beast's WebSocket templates, over
// TLS and over plain TCP.
//
// Beast lets a read and a write of one stream overlap only when both run on
// one strand, and a runtime task has a strand of its own. So each operation
// of a connection (the opening, each write, each read) is a coroutine started
// on the connection's strand, and the caller waits for its outcome on a
// runtime one-shot channel. None is ever cancelled through Asio: closing the
// socket ends whichever is under way at once, and a passed deadline, a
// cancelled caller and a dropped connection all end them that way. Each
// coroutine owns the connection's state, so none outlives what it uses.

#include "websocket/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <variant>

#include "runtime/resolve.hpp"
#include "tls/client.hpp"

namespace kivo::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using runtime::Awaitable;
using runtime::TimePoint;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// The runtime beneath any strand the caller runs on: the connection makes
// its own strand, never one nested in the caller's.
runtime::Executor io_executor(const runtime::Executor& ex) {
    if (const auto* strand = ex.target<asio::strand<runtime::Executor>>()) return strand->get_inner_executor();
    return ex;
}

// One TLS context per trust store setting: loading the store takes a few
// milliseconds of every connect otherwise, and tests point SSL_CERT_FILE at
// a new authority for each server.
std::shared_ptr<ssl::context> tls_context() {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<ssl::context>> contexts;
    auto variable = [](const char* name) {
        const char* value = std::getenv(name);
        return value ? "=" + std::string(value) : std::string("unset");
    };
    auto key = variable("SSL_CERT_FILE") + '\n' + variable("SSL_CERT_DIR");
    std::lock_guard lock(mutex);
    auto& context = contexts[key];
    if (!context) context = std::make_shared<ssl::context>(tls::client_context());
    return context;
}

// The peer went away without a close frame.
bool connection_ended(const error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == ssl::error::stream_truncated ||
           ec == http::error::end_of_stream;
}

// One whole message: text from a string, binary from bytes.
using Message = std::variant<std::string, std::vector<std::uint8_t>>;

struct Opened {
    bool ok = false;
    ConnectError::Kind kind = ConnectError::Kind::Failed;
    unsigned status = 0;
    std::string detail;
};

}  // namespace

struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
    explicit Impl(runtime::Executor ex) : strand(asio::make_strand(ex)) {}
    virtual ~Impl() = default;

    asio::strand<runtime::Executor> strand;

    // Coroutines to run on the strand (see start()).
    virtual Awaitable<Opened> open(Target target, Options options, TimePoint deadline) = 0;
    virtual Awaitable<Sent> write(Message message, std::optional<TimePoint> deadline) = 0;
    virtual Awaitable<Incoming> read() = 0;
    // Closes the socket: every operation under way ends with an error. On
    // the strand.
    virtual void shut() = 0;
};

namespace {

// Bounds the operation of the coroutine that holds it: when the deadline
// passes first, the connection is shut, so that the operation fails, and
// expired() says why. Made and dropped on the connection's strand, where the
// timer's handler runs too.
class Bound {
public:
    Bound(Connection::Impl& impl, std::optional<TimePoint> deadline) : timer_(impl.strand) {
        if (!deadline) return;
        timer_.expires_at(*deadline);
        timer_.async_wait([state = state_, weak = impl.weak_from_this()](error_code ec) {
            if (ec || state->over) return;
            state->expired = true;
            if (auto self = weak.lock()) self->shut();
        });
    }
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;
    // The handler may already be queued when the timer goes: it then finds
    // the operation over.
    ~Bound() { state_->over = true; }

    bool expired() const { return state_->expired; }

private:
    struct State {
        bool over = false;
        bool expired = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    asio::steady_timer timer_;
};

using PlainSocket = ws::stream<beast::tcp_stream>;
using TlsSocket = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class Socket>
struct SocketImpl final : Connection::Impl {
    static constexpr bool kTls = std::is_same_v<Socket, TlsSocket>;

    explicit SocketImpl(runtime::Executor ex) requires(!kTls) : Impl(ex), socket(strand), resolver(strand) {}
    SocketImpl(runtime::Executor ex, std::shared_ptr<ssl::context> context) requires(kTls)
        : Impl(ex), tls(std::move(context)), socket(strand, *tls), resolver(strand) {}

    std::shared_ptr<ssl::context> tls;  // outlives the socket that refers to it
    Socket socket;
    tcp::resolver resolver;
    // The peer's close frame arrived: the connection was shut there and then.
    bool closed_by_peer = false;
    std::size_t max_message = 0;
    std::size_t read_buffer = 0;

    // Resolves, connects, sets up TLS and upgrades, all bounded by the
    // deadline.
    Awaitable<Opened> open(Target target, Options options, TimePoint deadline) override {
        max_message = options.max_message;
        read_buffer = std::max<std::size_t>(options.read_buffer, 1);
        Bound bound(*this, deadline);
        auto flags = target.host_is_ip ? tcp::resolver::numeric_host : tcp::resolver::flags();
        auto [resolve_error, found] = co_await runtime::resolve(resolver, target.host, target.port, flags);
        if (resolve_error) co_return failed(bound, resolve_error, "could not resolve " + target.host);
        auto [connect_error, endpoint] = co_await beast::get_lowest_layer(socket).async_connect(found, kNoThrow);
        if (connect_error) co_return failed(bound, connect_error, "could not connect to " + target.host);
        if constexpr (kTls) {
            auto& stream = socket.next_layer();
            if (!tls::expect_host(stream, target.host, target.host_is_ip))
                co_return failed(bound, asio::error::invalid_argument, "could not set the TLS server name");
            auto [tls_error] = co_await stream.async_handshake(ssl::stream_base::client, kNoThrow);
            if (tls_error) co_return failed(bound, tls_error, "could not set up TLS with " + target.host);
        }

        prepare(std::move(options.headers), options.write_buffer);
        ws::response_type response;
        auto [upgrade_error] = co_await socket.async_handshake(response, target.host_header, target.path, kNoThrow);
        if (upgrade_error == ws::error::upgrade_declined && !bound.expired()) {
            shut();
            Opened refused{false, ConnectError::Kind::Refused, response.result_int(), "upgrade refused"};
            co_return refused;
        }
        if (upgrade_error) co_return failed(bound, upgrade_error, "could not upgrade the connection");
        // Bounds Beast's part of a close the server starts.
        socket.set_option(timeouts(std::chrono::seconds(10)));
        end_at_close_frame();
        co_return Opened{true};
    }

    void prepare(std::vector<std::pair<std::string, std::string>> headers, std::size_t write_buffer) {
        socket.set_option(ws::stream_base::decorator([headers = std::move(headers)](ws::request_type& request) {
            request.erase(http::field::user_agent);
            for (const auto& [name, value] : headers) request.set(name, value);
        }));
        // The message limit is checked while reading (read()): Beast's own
        // would answer an oversized message with a close frame.
        socket.read_message_max(0);
        socket.write_buffer_bytes(write_buffer);
        socket.auto_fragment(false);
        // The upgrade is bounded by the connect deadline alone.
        socket.set_option(timeouts(ws::stream_base::none()));
    }

    // A close frame ends the connection the moment it arrives. Beast would
    // answer it and then wait for the server to end the TCP connection,
    // holding back every write meanwhile: a server that stops reading after
    // its close (as a failing one does) would keep the run waiting for its
    // write deadline. The read under way then reports the close. The socket
    // holds the callback, so the connection outlives every call of it.
    void end_at_close_frame() {
        socket.control_callback([this](ws::frame_type kind, beast::string_view) {
            if (kind != ws::frame_type::close) return;
            closed_by_peer = true;
            shut();
        });
    }

    static ws::stream_base::timeout timeouts(ws::stream_base::duration handshake) {
        ws::stream_base::timeout out{};
        out.handshake_timeout = handshake;
        out.idle_timeout = ws::stream_base::none();
        out.keep_alive_pings = false;
        return out;
    }

    Opened failed(const Bound& bound, const error_code& ec, const std::string& what) {
        bool timed_out = bound.expired();
        shut();
        return Opened{false, timed_out ? ConnectError::Kind::TimedOut : ConnectError::Kind::Failed, 0,
                      what + ": " + (timed_out ? std::string("timed out") : ec.message())};
    }

    Awaitable<Sent> write(Message message, std::optional<TimePoint> deadline) override {
        // Beast fails a connection whose peer broke the protocol (a reserved
        // opcode, a bad frame) by sending a close frame and waiting for the
        // server to end TCP, without a bound and holding back every write. A
        // write that finds it failing ends it instead; the read under way then
        // reports the failure.
        if (!socket.is_open()) {
            shut();
            co_return Sent::Failed;
        }
        Bound bound(*this, deadline);
        bool text = message.index() == 0;
        socket.text(text);
        auto payload = text ? asio::buffer(std::get<0>(message)) : asio::buffer(std::get<1>(message));
        auto [ec, written] = co_await socket.async_write(payload, kNoThrow);
        if (!ec) co_return Sent::Done;
        if (bound.expired()) co_return Sent::TimedOut;
        // A failed write leaves nothing to wait for: the read ends too.
        shut();
        co_return Sent::Failed;
    }

    // A message arrives in pieces of at most the read buffer until it is
    // whole; one byte over the limit ends the connection.
    Awaitable<Incoming> read() override {
        beast::flat_buffer incoming;
        do {
            std::size_t room = std::min(read_buffer, max_message + 1 - incoming.size());
            auto [ec, got] = co_await socket.async_read_some(incoming, room, kNoThrow);
            if (ec) co_return failure(ec);
            if (incoming.size() > max_message) {
                shut();
                Incoming over{Incoming::Kind::Failed, {}, std::nullopt, "message over the limit"};
                co_return over;
            }
        } while (!socket.is_message_done());
        Incoming message;
        message.kind = socket.got_text() ? Incoming::Kind::Text : Incoming::Kind::Binary;
        message.data = beast::buffers_to_string(incoming.data());
        co_return message;
    }

    Incoming failure(const error_code& ec) {
        Incoming out;
        if (ec == ws::error::closed || closed_by_peer) {
            out.kind = Incoming::Kind::Close;
            auto code = socket.reason().code;
            if (code != ws::close_code::none) out.close_code = static_cast<std::uint16_t>(code);
        } else if (connection_ended(ec)) {
            out.kind = Incoming::Kind::Ended;
        } else {
            out.kind = Incoming::Kind::Failed;
            out.error = ec.message();
        }
        return out;
    }

    void shut() override {
        resolver.cancel();
        beast::get_lowest_layer(socket).close();
    }
};

// Runs `work` to its end and hands over its outcome; holds the connection
// that `work` belongs to meanwhile.
template <class T>
Awaitable<void> deliver(std::shared_ptr<Connection::Impl> impl, Awaitable<T> work, runtime::OneShotSender<T> done) {
    auto outcome = co_await std::move(work);
    done.send(std::move(outcome));
}

// Starts `work`, a coroutine of `impl`, on the connection's strand, and
// returns where its outcome will arrive. Nothing arrives when it fails by an
// exception (no memory, say).
template <class T>
runtime::OneShotReceiver<T> start(const std::shared_ptr<Connection::Impl>& impl, Awaitable<T> work) {
    auto [tx, rx] = runtime::oneshot<T>();
    asio::co_spawn(impl->strand, deliver(impl, std::move(work), std::move(tx)), asio::detached);
    return std::move(rx);
}

// Runs `work` as start() does and waits for its outcome; a cancelled caller
// shuts the connection first, so that nothing more is sent.
template <class T>
Awaitable<T> answer(std::shared_ptr<Connection::Impl> impl, Awaitable<T> work, T if_dropped) {
    auto rx = start(impl, std::move(work));
    std::optional<T> value;
    try {
        value = co_await rx.recv();
    } catch (...) {
        asio::post(impl->strand, [impl] { impl->shut(); });
        throw;
    }
    co_return value ? std::move(*value) : std::move(if_dropped);
}

}  // namespace

Awaitable<Connection> Connection::connect(Target target, Options options, TimePoint deadline) {
    auto ex = io_executor(co_await asio::this_coro::executor);
    std::shared_ptr<Impl> impl;
    if (target.tls) {
        try {
            impl = std::make_shared<SocketImpl<TlsSocket>>(ex, tls_context());
        } catch (const std::exception& e) {
            throw ConnectError(ConnectError::Kind::Failed, std::string("could not set up TLS: ") + e.what());
        }
    } else {
        impl = std::make_shared<SocketImpl<PlainSocket>>(ex);
    }
    auto open = impl->open(std::move(target), std::move(options), deadline);
    // Named: g++ 12 destroys an aggregate temporary of a co_await expression twice.
    Opened abandoned{false, ConnectError::Kind::Failed, 0, "connection abandoned"};
    auto opened = co_await answer(impl, std::move(open), std::move(abandoned));
    if (!opened.ok) throw ConnectError(opened.kind, std::move(opened.detail), opened.status);
    co_return Connection(std::move(impl));
}

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        Connection dropped(std::move(*this));
        impl_ = std::move(other.impl_);
    }
    return *this;
}

Connection::~Connection() {
    if (!impl_) return;
    auto strand = impl_->strand;
    asio::post(strand, [impl = std::move(impl_)] { impl->shut(); });
}

Awaitable<Sent> Connection::send_text(std::string text, std::optional<TimePoint> deadline) {
    return answer(impl_, impl_->write(std::move(text), deadline), Sent::Failed);
}

Awaitable<Sent> Connection::send_binary(std::vector<std::uint8_t> bytes, std::optional<TimePoint> deadline) {
    return answer(impl_, impl_->write(std::move(bytes), deadline), Sent::Failed);
}

runtime::OneShotReceiver<Incoming> Connection::receive() { return start(impl_, impl_->read()); }

}  // namespace kivo::websocket
