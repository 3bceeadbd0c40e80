// The one translation unit that compiles Beast's HTTP and TLS templates.
//
// g++ 12 miscompiles co_await inside the conditional operator (it resumed
// into the branch not taken): every await on one of the two stream kinds is
// an if/else.
//
// Every exchange step (connect, send with head, each body read) runs as a
// runtime task of its own: a task has its own strand, and Beast's time-out
// handlers run on the strand of the operation they guard, so a step never
// races its own time-out whatever executor the caller is on. A cancelled
// caller drops the task, which aborts the step.

#include "provider_http/client.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>

#include <map>
#include <mutex>

#include "core/log.hpp"
#include "runtime/resolve.hpp"
#include "runtime/task.hpp"
#include "tls/client.hpp"

namespace kivo::provider_http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using runtime::Awaitable;
using runtime::Clock;
using runtime::TimePoint;

namespace {

constexpr const char* kTarget = "kivo::provider_http";
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kPiece = 64 * 1024;
// An idle connection older than this is closed instead of reused: servers
// drop idle keep-alive connections after a while, and a request written into
// one that the server is closing at that moment would fail.
constexpr auto kIdleLimit = std::chrono::seconds(30);
constexpr std::size_t kIdlePerOrigin = 4;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

struct Origin {
    bool tls = false;
    std::string host;  // IPv6 without brackets
    bool host_is_ip = false;
    std::string port;
    std::string host_header;
    std::string target;  // path and query
    std::string path;    // for the log: no query

    std::string key() const { return (tls ? "https://" : "http://") + host_header + "#" + port; }
};

Origin parse_origin(std::string_view url) {
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) throw TransportError(TransportError::Kind::Failed, "provider address is not a URL");
    const auto& u = *parsed;
    Origin origin;
    std::string scheme(u.scheme());
    for (auto& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (scheme == "https")
        origin.tls = true;
    else if (scheme != "http")
        throw TransportError(TransportError::Kind::Failed, "provider address is not http or https");
    // A path right after the host must start with "/": Boost.URL 1.81 reads
    // "http://127.0.0.1.example.org" as host 127.0.0.1 and path ".example.org".
    if (!u.has_authority() || u.encoded_host().empty() || u.has_userinfo() ||
        (!u.encoded_path().empty() && u.encoded_path().front() != '/'))
        throw TransportError(TransportError::Kind::Failed, "provider address has no usable host");
    switch (u.host_type()) {
        case boost::urls::host_type::ipv4:
            origin.host = u.host_ipv4_address().to_string();
            origin.host_is_ip = true;
            break;
        case boost::urls::host_type::ipv6:
            origin.host = u.host_ipv6_address().to_string();
            origin.host_is_ip = true;
            break;
        default:
            origin.host = u.host();
            break;
    }
    std::string default_port = origin.tls ? "443" : "80";
    origin.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : default_port;
    origin.host_header = std::string(u.encoded_host_and_port());
    if (u.has_port() && origin.port == default_port) origin.host_header = std::string(u.encoded_host());
    origin.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    origin.target = origin.path;
    if (u.has_query()) origin.target += "?" + std::string(u.encoded_query());
    return origin;
}

// Header values go on the wire as they are: a line break would start a
// header of its own.
bool safe_header_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

runtime::Executor io_executor(const runtime::Executor& ex) {
    if (auto* strand = ex.target<asio::strand<runtime::Executor>>()) return strand->get_inner_executor();
    return ex;
}

[[noreturn]] void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

}  // namespace

struct Connection {
    std::string key;
    std::unique_ptr<PlainStream> plain;
    std::unique_ptr<TlsStream> tls;
    beast::flat_buffer buffer;
    TimePoint idle_since{};

    beast::tcp_stream& lowest() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

    void expire_at(std::optional<TimePoint> deadline) {
        if (deadline)
            lowest().expires_at(*deadline);
        else
            lowest().expires_never();
    }

    // An idle connection is usable when the server has neither closed it nor
    // sent anything since the last reply.
    bool still_open() {
        char byte;
        auto n = ::recv(lowest().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
};

struct Client::Shared {
    ClientOptions options;
    std::mutex mutex;
    std::optional<ssl::context> tls_context;  // made at the first https request
    std::multimap<std::string, std::unique_ptr<Connection>> idle;

    ssl::context& tls() {
        std::lock_guard lock(mutex);
        if (!tls_context) {
            try {
                tls_context.emplace(tls::client_context());
            } catch (const std::exception& e) {
                throw TransportError(TransportError::Kind::Failed, std::string("could not set up TLS: ") + e.what());
            }
        }
        return *tls_context;
    }

    std::unique_ptr<Connection> take_idle(const std::string& key) {
        std::vector<std::unique_ptr<Connection>> stale;  // closed outside the lock
        std::lock_guard lock(mutex);
        auto now = Clock::now();
        auto range = idle.equal_range(key);
        for (auto it = range.first; it != range.second;) {
            auto connection = std::move(it->second);
            it = idle.erase(it);
            if (now - connection->idle_since < kIdleLimit && connection->still_open()) return connection;
            stale.push_back(std::move(connection));
        }
        return nullptr;
    }

    void give_back(std::unique_ptr<Connection> connection) {
        connection->idle_since = Clock::now();
        std::lock_guard lock(mutex);
        if (idle.count(connection->key) >= kIdlePerOrigin) return;
        auto key = connection->key;
        idle.emplace(std::move(key), std::move(connection));
    }
};

struct Response::Exchange {
    std::shared_ptr<Client::Shared> client;
    std::unique_ptr<Connection> connection;
    http::response_parser<http::buffer_body> parser;
    std::optional<TimePoint> deadline;
    std::string host;
    bool ended = false;

    // The body has been read to its end: the connection goes back to the
    // pool when the server keeps it open and nothing else arrived on it.
    void end() {
        ended = true;
        if (connection && parser.keep_alive() && connection->buffer.size() == 0)
            client->give_back(std::move(connection));
        connection.reset();
    }
};

namespace {

TransportError transport_error(const error_code& ec, bool deadline_passed, std::string what) {
    if (ec == beast::error::timeout || deadline_passed)
        return TransportError(TransportError::Kind::TimedOut, what + ": timed out");
    return TransportError(TransportError::Kind::Failed, what + ": " + ec.message());
}

bool passed(std::optional<TimePoint> deadline) { return deadline && Clock::now() >= *deadline; }

template <class Stream>
Awaitable<error_code> write_request(Stream& stream, http::request<http::string_body>& message) {
    auto [ec, n] = co_await http::async_write(stream, message, kNoThrow);
    co_return ec;
}

template <class Stream>
Awaitable<error_code> read_head(Stream& stream, beast::flat_buffer& buffer,
                                http::response_parser<http::buffer_body>& parser) {
    auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kNoThrow);
    co_return ec;
}

template <class Stream>
Awaitable<error_code> read_body(Stream& stream, beast::flat_buffer& buffer,
                                http::response_parser<http::buffer_body>& parser) {
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kNoThrow);
    co_return ec;
}

Awaitable<std::unique_ptr<Connection>> connect(std::shared_ptr<Client::Shared> shared, const Origin& origin,
                                               std::optional<TimePoint> deadline) {
    auto ex = co_await asio::this_coro::executor;
    auto limit = Clock::now() + shared->options.connect_timeout;
    if (deadline && *deadline < limit) limit = *deadline;
    auto where = origin.host + ":" + origin.port;

    // Name resolution has no time-out of its own: a timer on this task's
    // strand cancels it.
    tcp::resolver resolver(ex);
    asio::steady_timer timer(ex, limit);
    bool expired = false;
    timer.async_wait([&resolver, &expired](error_code e) {
        if (e) return;
        expired = true;
        resolver.cancel();
    });
    auto flags = origin.host_is_ip ? tcp::resolver::numeric_host : tcp::resolver::flags();
    auto [resolve_error, endpoints] = co_await runtime::resolve(resolver, origin.host, origin.port, flags);
    timer.cancel();
    if (resolve_error) {
        if (expired) throw TransportError(TransportError::Kind::TimedOut, "could not resolve " + origin.host + ": timed out");
        if (resolve_error == asio::error::operation_aborted) throw_aborted();
        throw transport_error(resolve_error, false, "could not resolve " + origin.host);
    }

    auto connection = std::make_unique<Connection>();
    connection->key = origin.key();
    if (origin.tls) {
        connection->tls = std::make_unique<TlsStream>(ex, shared->tls());
        if (!tls::expect_host(*connection->tls, origin.host, origin.host_is_ip))
            throw TransportError(TransportError::Kind::Failed, "could not set the TLS server name for " + origin.host);
    } else {
        connection->plain = std::make_unique<PlainStream>(ex);
    }
    connection->lowest().expires_at(limit);
    auto [connect_error, endpoint] = co_await connection->lowest().async_connect(endpoints, kNoThrow);
    if (connect_error == asio::error::operation_aborted) throw_aborted();
    if (connect_error) throw transport_error(connect_error, Clock::now() >= limit, "could not connect to " + where);
    if (connection->tls) {
        auto [handshake_error] = co_await connection->tls->async_handshake(ssl::stream_base::client, kNoThrow);
        if (handshake_error == asio::error::operation_aborted) throw_aborted();
        if (handshake_error)
            throw transport_error(handshake_error, Clock::now() >= limit, "could not set up TLS with " + where);
    }
    co_return connection;
}

Awaitable<std::shared_ptr<Response::Exchange>> exchange(std::shared_ptr<Client::Shared> shared, Origin origin,
                                                        http::request<http::string_body> message,
                                                        std::optional<TimePoint> deadline) {
    auto started = Clock::now();
    for (int attempt = 0;; ++attempt) {
        auto connection = attempt == 0 ? shared->take_idle(origin.key()) : nullptr;
        bool reused = connection != nullptr;
        if (!connection) connection = co_await connect(shared, origin, deadline);

        connection->expire_at(deadline);
        error_code ec;
        if (connection->tls)
            ec = co_await write_request(*connection->tls, message);
        else
            ec = co_await write_request(*connection->plain, message);
        if (ec == asio::error::operation_aborted) throw_aborted();
        // A reused connection that the server closed meanwhile fails the
        // write; nothing reached the server then, so a fresh one may retry.
        if (ec && reused && ec != beast::error::timeout) continue;
        if (ec) throw transport_error(ec, passed(deadline), "could not send the request to " + origin.host);

        auto result = std::make_shared<Response::Exchange>();
        result->client = shared;
        result->deadline = deadline;
        result->host = origin.host;
        result->parser.header_limit(kHeaderLimit);
        result->parser.body_limit(boost::none);
        if (connection->tls)
            ec = co_await read_head(*connection->tls, connection->buffer, result->parser);
        else
            ec = co_await read_head(*connection->plain, connection->buffer, result->parser);
        if (ec == asio::error::operation_aborted) throw_aborted();
        if (ec) throw transport_error(ec, passed(deadline), "could not receive the reply from " + origin.host);
        result->connection = std::move(connection);
        log::debug(kTarget, "provider_reply_head",
                   {{"host", origin.host},
                    {"path", origin.path},
                    {"status", result->parser.get().result_int()},
                    {"reused_connection", reused},
                    {"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started)
                                       .count()}});
        co_return result;
    }
}

Awaitable<std::optional<std::string>> read_piece(std::shared_ptr<Response::Exchange> exchange) {
    if (exchange->ended || !exchange->connection) co_return std::nullopt;
    auto& parser = exchange->parser;
    auto& connection = *exchange->connection;
    std::string piece(kPiece, '\0');
    while (!parser.is_done()) {
        auto& body = parser.get().body();
        body.data = piece.data();
        body.size = piece.size();
        body.more = true;
        connection.expire_at(exchange->deadline);
        error_code ec;
        if (connection.tls)
            ec = co_await read_body(*connection.tls, connection.buffer, parser);
        else
            ec = co_await read_body(*connection.plain, connection.buffer, parser);
        if (ec == http::error::need_buffer) ec = {};
        if (ec == asio::error::operation_aborted) throw_aborted();
        if (ec) {
            exchange->connection.reset();
            exchange->ended = true;
            throw transport_error(ec, passed(exchange->deadline), "could not read the reply from " + exchange->host);
        }
        auto got = piece.size() - body.size;
        if (got > 0) {
            piece.resize(got);
            if (parser.is_done()) exchange->end();
            co_return piece;
        }
    }
    exchange->end();
    co_return std::nullopt;
}

}  // namespace

Response::Response(std::shared_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

unsigned Response::status() const { return exchange_->parser.get().result_int(); }

std::optional<std::uint64_t> Response::content_length() const {
    auto length = exchange_->parser.content_length();
    if (!length) return std::nullopt;
    return *length;
}

std::optional<std::string> Response::header(std::string_view name) const {
    const auto& fields = exchange_->parser.get();
    auto it = fields.find(beast::string_view(name.data(), name.size()));
    if (it == fields.end()) return std::nullopt;
    return std::string(it->value());
}

Awaitable<std::optional<std::string>> Response::read_some() {
    auto exchange = exchange_;
    if (!exchange) co_return std::nullopt;
    auto ex = co_await asio::this_coro::executor;
    auto work = read_piece(std::move(exchange));
    auto task = runtime::spawn(io_executor(ex), std::move(work));
    co_return co_await task.join();
}

Client::Client(ClientOptions options) : shared_(std::make_shared<Shared>()) { shared_->options = options; }

Awaitable<Response> Client::send(Request request) const {
    auto shared = shared_;
    auto origin = parse_origin(request.url);
    for (const auto* value : {&request.bearer, &request.content_type, &request.user_agent})
        if (!safe_header_value(*value))
            throw TransportError(TransportError::Kind::Failed, "request header holds a control character");

    http::request<http::string_body> message(request.method == Method::Post ? http::verb::post : http::verb::get,
                                             origin.target, 11);
    message.set(http::field::host, origin.host_header);
    if (!request.bearer.empty()) message.set(http::field::authorization, "Bearer " + request.bearer);
    if (!request.user_agent.empty()) message.set(http::field::user_agent, request.user_agent);
    if (!request.content_type.empty()) message.set(http::field::content_type, request.content_type);
    message.body() = std::move(request.body);
    message.prepare_payload();

    std::optional<TimePoint> deadline;
    if (request.timeout) deadline = Clock::now() + *request.timeout;
    auto ex = co_await asio::this_coro::executor;
    auto work = exchange(std::move(shared), std::move(origin), std::move(message), deadline);
    auto task = runtime::spawn(io_executor(ex), std::move(work));
    auto result = co_await task.join();
    co_return Response(std::move(result));
}

}  // namespace kivo::provider_http
