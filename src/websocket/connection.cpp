// The one translation unit that compiles Beast's WebSocket templates, over
// TLS and over plain TCP.
//
// Each connection lives on a strand of its own. The public coroutines only
// post work to that strand and wait for its answer on a runtime one-shot
// channel; every Beast operation is started and completed there, with plain
// callbacks (one completion style). A caller that is cancelled while it waits
// closes the socket, which ends whatever operation was under way.

#include "websocket/connection.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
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

struct Opened {
    bool ok = false;
    ConnectError::Kind kind = ConnectError::Kind::Failed;
    unsigned status = 0;
    std::string detail;
};

}  // namespace

struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
    explicit Impl(runtime::Executor ex) : strand(asio::make_strand(ex)), timer(strand), resolver(strand) {}
    virtual ~Impl() = default;

    asio::strand<runtime::Executor> strand;
    asio::steady_timer timer;  // bounds the connect and each write
    tcp::resolver resolver;
    std::uint64_t guarded = 0;  // the operation the timer bounds
    bool expired = false;
    // The peer's close frame arrived: the connection was shut there and then.
    bool closed_by_peer = false;
    std::size_t max_message = 0;
    std::size_t read_buffer = 0;
    std::string text_out;
    std::vector<std::uint8_t> binary_out;
    beast::flat_buffer incoming;

    // All on the strand.
    virtual void connect(Target target, Options options, TimePoint deadline, runtime::OneShotSender<Opened> done) = 0;
    virtual void write(bool text, std::optional<TimePoint> deadline, runtime::OneShotSender<Sent> done) = 0;
    virtual void read(runtime::OneShotSender<Incoming> done) = 0;
    // Closes the socket: every operation under way ends with an error.
    virtual void shut() = 0;

    // Bounds the operation that starts now; when the deadline passes first,
    // `expired` is set and the socket shut.
    void guard(std::optional<TimePoint> deadline) {
        auto operation = ++guarded;
        expired = false;
        if (!deadline) return;
        timer.expires_at(*deadline);
        timer.async_wait([self = shared_from_this(), operation](error_code ec) {
            if (ec || self->guarded != operation) return;
            self->expired = true;
            self->shut();
        });
    }
    void unguard() {
        ++guarded;
        timer.cancel();
    }
};

namespace {

using PlainSocket = ws::stream<beast::tcp_stream>;
using TlsSocket = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class Socket>
struct SocketImpl final : Connection::Impl {
    static constexpr bool kTls = std::is_same_v<Socket, TlsSocket>;

    explicit SocketImpl(runtime::Executor ex) requires(!kTls) : Impl(ex), socket(strand) {}
    SocketImpl(runtime::Executor ex, std::shared_ptr<ssl::context> context) requires(kTls)
        : Impl(ex), tls(std::move(context)), socket(strand, *tls) {}

    std::shared_ptr<ssl::context> tls;  // outlives the socket that refers to it
    Socket socket;

    struct Connecting {
        Target target;
        Options options;
        TimePoint deadline;
        runtime::OneShotSender<Opened> done;
        ws::response_type response;
    };

    std::shared_ptr<SocketImpl> self() { return std::static_pointer_cast<SocketImpl>(shared_from_this()); }

    void connect(Target target, Options options, TimePoint deadline, runtime::OneShotSender<Opened> done) override {
        max_message = options.max_message;
        read_buffer = std::max<std::size_t>(options.read_buffer, 1);
        auto state = std::make_shared<Connecting>(
            Connecting{std::move(target), std::move(options), deadline, std::move(done), {}});
        guard(deadline);
        auto flags = state->target.host_is_ip ? tcp::resolver::numeric_host : tcp::resolver::flags();
        resolver.async_resolve(state->target.host, state->target.port, flags,
                               [self = self(), state](error_code ec, tcp::resolver::results_type found) {
                                   if (ec) return self->failed(state, ec, "could not resolve " + state->target.host);
                                   self->connect_tcp(state, found);
                               });
    }

    void connect_tcp(const std::shared_ptr<Connecting>& state, const tcp::resolver::results_type& found) {
        beast::get_lowest_layer(socket).async_connect(found, [self = self(), state](error_code ec, const tcp::endpoint&) {
            if (ec) return self->failed(state, ec, "could not connect to " + state->target.host);
            if constexpr (kTls)
                self->secure(state);
            else
                self->upgrade(state);
        });
    }

    void secure(const std::shared_ptr<Connecting>& state) requires(kTls) {
        auto& stream = socket.next_layer();
        if (!tls::expect_host(stream, state->target.host, state->target.host_is_ip))
            return failed(state, asio::error::invalid_argument, "could not set the TLS server name");
        stream.async_handshake(ssl::stream_base::client, [self = self(), state](error_code ec) {
            if (ec) return self->failed(state, ec, "could not set up TLS with " + state->target.host);
            self->upgrade(state);
        });
    }

    void upgrade(const std::shared_ptr<Connecting>& state) {
        auto headers = state->options.headers;
        socket.set_option(ws::stream_base::decorator([headers](ws::request_type& request) {
            request.erase(http::field::user_agent);
            for (const auto& [name, value] : headers) request.set(name, value);
        }));
        // The message limit is checked while reading (read_more): Beast's own
        // would answer an oversized message with a close frame.
        socket.read_message_max(0);
        socket.write_buffer_bytes(state->options.write_buffer);
        socket.auto_fragment(false);
        // The upgrade is bounded by the connect deadline alone.
        socket.set_option(timeouts(ws::stream_base::none()));
        socket.async_handshake(state->response, state->target.host_header, state->target.path,
                               [self = self(), state](error_code ec) {
                                   if (ec == ws::error::upgrade_declined && !self->expired) {
                                       self->unguard();
                                       self->shut();
                                       state->done.send(Opened{false, ConnectError::Kind::Refused,
                                                               state->response.result_int(), "upgrade refused"});
                                       return;
                                   }
                                   if (ec) return self->failed(state, ec, "could not upgrade the connection");
                                   self->unguard();
                                   // Bounds Beast's part of a close the server starts.
                                   self->socket.set_option(timeouts(std::chrono::seconds(10)));
                                   self->end_at_close_frame();
                                   state->done.send(Opened{true});
                               });
    }

    // A close frame ends the connection the moment it arrives. Beast would
    // answer it and then wait for the server to end the TCP connection,
    // holding back every write meanwhile: a server that stops reading after
    // its close (as a failing one does) would keep the run waiting for its
    // write deadline. The read under way then reports the close.
    void end_at_close_frame() {
        socket.control_callback([weak = std::weak_ptr<Connection::Impl>(shared_from_this())](ws::frame_type kind,
                                                                                           beast::string_view) {
            if (kind != ws::frame_type::close) return;
            if (auto self = weak.lock()) {
                self->closed_by_peer = true;
                self->shut();
            }
        });
    }

    static ws::stream_base::timeout timeouts(ws::stream_base::duration handshake) {
        ws::stream_base::timeout out{};
        out.handshake_timeout = handshake;
        out.idle_timeout = ws::stream_base::none();
        out.keep_alive_pings = false;
        return out;
    }

    void failed(const std::shared_ptr<Connecting>& state, const error_code& ec, std::string what) {
        bool timed_out = expired;
        unguard();
        shut();
        state->done.send(Opened{false, timed_out ? ConnectError::Kind::TimedOut : ConnectError::Kind::Failed, 0,
                                what + ": " + (timed_out ? std::string("timed out") : ec.message())});
    }

    void write(bool text, std::optional<TimePoint> deadline, runtime::OneShotSender<Sent> done) override {
        // Beast fails a connection whose peer broke the protocol (a reserved
        // opcode, a bad frame) by sending a close frame and waiting for the
        // server to end TCP, without a bound and holding back every write. A
        // write that finds it failing ends it instead; the read under way then
        // reports the failure.
        if (!socket.is_open()) {
            shut();
            return void(done.send(Sent::Failed));
        }
        guard(deadline);
        socket.text(text);
        auto handler = [self = self(), done = std::move(done)](error_code ec, std::size_t) mutable {
            bool timed_out = self->expired;
            self->unguard();
            // A failed write leaves nothing to wait for: the read ends too.
            if (ec && !timed_out) self->shut();
            done.send(!ec ? Sent::Done : timed_out ? Sent::TimedOut : Sent::Failed);
        };
        if (text)
            socket.async_write(asio::buffer(text_out), std::move(handler));
        else
            socket.async_write(asio::buffer(binary_out), std::move(handler));
    }

    void read(runtime::OneShotSender<Incoming> done) override {
        incoming.consume(incoming.size());
        read_more(std::move(done));
    }

    // A message arrives in pieces of at most the read buffer until it is
    // whole; one byte over the limit ends the connection.
    void read_more(runtime::OneShotSender<Incoming> done) {
        std::size_t room = std::min(read_buffer, max_message + 1 - incoming.size());
        socket.async_read_some(incoming, room, [self = self(), done = std::move(done)](error_code ec, std::size_t) mutable {
            if (ec) return void(done.send(self->failure(ec)));
            if (self->incoming.size() > self->max_message) {
                self->shut();
                return void(done.send(Incoming{Incoming::Kind::Failed, {}, std::nullopt, "message over the limit"}));
            }
            if (!self->socket.is_message_done()) return self->read_more(std::move(done));
            Incoming message;
            message.kind = self->socket.got_text() ? Incoming::Kind::Text : Incoming::Kind::Binary;
            message.data = beast::buffers_to_string(self->incoming.data());
            self->incoming.consume(self->incoming.size());
            done.send(std::move(message));
        });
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

// Waits for the strand's answer; a cancelled caller shuts the connection
// first, so that nothing more is sent.
template <class T>
Awaitable<T> answer(std::shared_ptr<Connection::Impl> impl, runtime::OneShotReceiver<T>& rx, T if_dropped) {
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
    auto [tx, rx] = runtime::oneshot<Opened>();
    auto start = [impl, target = std::move(target), options = std::move(options), deadline,
                  tx = std::move(tx)]() mutable { impl->connect(std::move(target), std::move(options), deadline, std::move(tx)); };
    asio::post(impl->strand, std::move(start));
    // Named: g++ 12 destroys an aggregate temporary of a co_await expression twice.
    Opened abandoned{false, ConnectError::Kind::Failed, 0, "connection abandoned"};
    auto opened = co_await answer(impl, rx, std::move(abandoned));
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

namespace {

// One whole message: text from a string, binary from bytes.
template <class Payload>
Awaitable<Sent> send_message(std::shared_ptr<Connection::Impl> impl, Payload payload,
                             std::optional<TimePoint> deadline) {
    constexpr bool kText = std::is_same_v<Payload, std::string>;
    auto [tx, rx] = runtime::oneshot<Sent>();
    auto start = [impl, payload = std::move(payload), deadline, tx = std::move(tx)]() mutable {
        if constexpr (kText)
            impl->text_out = std::move(payload);
        else
            impl->binary_out = std::move(payload);
        impl->write(kText, deadline, std::move(tx));
    };
    asio::post(impl->strand, std::move(start));
    co_return co_await answer(impl, rx, Sent::Failed);
}

}  // namespace

Awaitable<Sent> Connection::send_text(std::string text, std::optional<TimePoint> deadline) {
    return send_message(impl_, std::move(text), deadline);
}

Awaitable<Sent> Connection::send_binary(std::vector<std::uint8_t> bytes, std::optional<TimePoint> deadline) {
    return send_message(impl_, std::move(bytes), deadline);
}

runtime::OneShotReceiver<Incoming> Connection::receive() {
    auto [tx, rx] = runtime::oneshot<Incoming>();
    asio::post(impl_->strand, [impl = impl_, tx = std::move(tx)]() mutable { impl->read(std::move(tx)); });
    return std::move(rx);
}

}  // namespace kivo::websocket
