#pragma once
// The plain values one HTTP exchange is made of: the head of a request as the
// server read it, the call a route receives and the response it gives back.
// Nothing here touches a socket, so routes and the frame's decisions are
// tested with tables of values.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace kivo::http {

enum class Method { Get, Head, Post, Put, Delete, Patch, Options, Trace, Connect, Other };

// "GET", "HEAD", ...; "OTHER" for a method this server has no name for.
std::string_view method_name(Method method);
// Exact, case-sensitive (methods are).
Method method_from(std::string_view name);

struct Header {
    std::string name;  // lower case
    std::string value;
    bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The first value of `name` (lower case), in the order the request sent them.
const std::string* find_header(const Headers& headers, std::string_view name);

// What the server knows of a request before its body is read.
struct RequestHead {
    Method method = Method::Get;
    std::string target;  // as sent: path and query, never decoded
    unsigned version = 11;  // 10 or 11
    Headers headers;
    std::optional<std::uint64_t> content_length;
    bool chunked = false;
    bool keep_alive = true;  // the version's default and the "connection" header

    // A body follows the head (and must be read, or the connection closed).
    bool has_body() const { return chunked || content_length.value_or(0) > 0; }
};

struct Response {
    unsigned status = 200;
    Headers headers;
    std::string body;
    // Bytes sent in place of `body` without a copy: the embedded files, which
    // live as long as the program, or bytes that `owner` keeps.
    std::string_view static_body;
    // Lives until the answer has been sent or dropped: the owner of
    // `static_body`'s bytes, and with them whatever must last exactly as long
    // (a permit that bounds the large answers held at once).
    std::shared_ptr<const void> owner;
    // The connection ends once this answer is sent.
    bool close = false;

    std::string_view payload() const { return static_body.data() ? static_body : std::string_view(body); }
    // Replaces every header of that name.
    void set_header(std::string_view name, std::string value);
    const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

Response text(unsigned status, std::string body);
// Compact JSON, "content-type" "application/json".
Response json(unsigned status, const Json& value);
// JSON already written (a record in its declared key order), sent as it is.
Response json_text(unsigned status, std::string text);
// The same for JSON text that `owner` keeps alive until it has been sent.
Response json_owned(unsigned status, std::string_view text, std::shared_ptr<const void> owner);
Response empty(unsigned status);
Response static_file(std::string_view bytes, std::string_view media_type);

// A refusal a route (or a reader it calls) throws to end the request with
// this answer; the frame sends it as it is.
class Refusal : public std::exception {
public:
    explicit Refusal(Response response) : response_(std::move(response)) {}
    const char* what() const noexcept override { return "request refused"; }
    const Response& response() const noexcept { return response_; }

private:
    Response response_;
};

// What a route receives: plain values only.
struct Call {
    Method method = Method::Get;
    std::string path;   // raw, as in the target
    std::string query;  // raw, without the "?"
    std::vector<std::string> params;  // decoded path parameters, in pattern order
    Headers headers;
    Json json;         // the body of a JSON-body route, already read
    std::string body;  // the raw body of a route that reads its own
};

}  // namespace kivo::http
