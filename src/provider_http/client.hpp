#pragma once
// The HTTP client of every provider request (language model, model lists).
//
// One Client is shared by the whole daemon: copies share its pool of open
// connections, which a request reuses when the previous reply on it was read
// to its end. The reply is handed over as soon as its head has arrived; the
// body is read on demand, so a caller can refuse a reply by its status or
// declared length without reading it. Nothing here ever logs a header value,
// so the key given as `bearer` appears in no log line or error.
//
// g++ 12: name a Request before awaiting send() with it (see runtime.hpp).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "runtime/runtime.hpp"

namespace kivo::provider_http {

enum class Method { Get, Post };

struct Request {
    Method method = Method::Post;
    std::string url;
    std::string bearer;        // "Authorization: Bearer <bearer>" when not empty
    std::string content_type;  // sent when not empty
    std::string user_agent;    // sent when not empty; there is no default
    std::string body;
    // Bounds the whole exchange, from connecting to the last byte of the
    // body; none: only the client's connect time-out applies.
    std::optional<runtime::Duration> timeout;
};

// The request could not be sent, or its reply head not received. Callers
// turn it into their own sentence: one for a time-out, one for the rest.
class TransportError : public Error {
public:
    enum class Kind { TimedOut, Failed };
    TransportError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
    Kind kind() const { return kind_; }
    bool timed_out() const { return kind_ == Kind::TimedOut; }

private:
    Kind kind_;
};

// A reply whose head has arrived. Dropping it before its body was read to
// the end closes its connection.
class Response {
public:
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    unsigned status() const;
    std::optional<std::uint64_t> content_length() const;
    std::optional<std::string> header(std::string_view name) const;

    // The next piece of the body, or nothing once it has ended. Throws
    // TransportError when the body cannot be read (reset, malformed, the
    // request's time-out), operation_aborted when the caller is cancelled.
    runtime::Awaitable<std::optional<std::string>> read_some();

    struct Exchange;

private:
    friend class Client;
    explicit Response(std::shared_ptr<Exchange> exchange);
    std::shared_ptr<Exchange> exchange_;
};

struct ClientOptions {
    // Bounds name resolution, the TCP connect and the TLS handshake.
    runtime::Duration connect_timeout = std::chrono::seconds(10);
};

class Client {
public:
    explicit Client(ClientOptions options = {});

    // Sends `request` and returns once the reply head has arrived. https
    // connections check the certificate against the system's trust store
    // (SSL_CERT_FILE overrides it) and the host name, and send the host name
    // (SNI). Throws TransportError, or operation_aborted when cancelled.
    runtime::Awaitable<Response> send(Request request) const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace kivo::provider_http
