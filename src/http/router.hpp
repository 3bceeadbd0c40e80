#pragma once
// The route table: which handler answers a method on a path, and what body it
// reads. Matching is exact and case-sensitive on the raw path, as sent: a
// path that only decodes to a route's path is not that route, so nothing
// reaches a handler under a name the table does not list.
//
// A pattern is made of literal segments, "{name}" (one segment,
// percent-decoded) and a last "{*name}" (the rest of the path, decoded).
// Adding a route is one row: its handler takes the call's plain values and
// gives back a response.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "runtime/runtime.hpp"

namespace kivo::http {

// What the frame reads of a request body before the route runs.
enum class Body {
    None,  // nothing: a body sent along is not read, and the connection closes after the answer
    Json,  // a JSON document, checked for its media type and read whole (the route gets `Call::json`)
    Raw,   // the bytes up to the limit, whatever their type (the route reads them itself)
};

inline constexpr std::size_t kBodyLimit = 131072;

// A handler is a plain callable returning the awaitable of a coroutine that
// owns what it uses (it takes its arguments by value): the frame runs it as a
// task of its own and aborts it when the client leaves.
using Handler = std::function<runtime::Awaitable<Response>(Call)>;

// A handler's awaitable for an answer it has at once.
runtime::Awaitable<Response> answered(Response response);

struct Route {
    Method method = Method::Get;
    std::string pattern;
    Handler handler;
    Body body = Body::None;
    std::size_t limit = kBodyLimit;
};

// Percent-decodes a path parameter. nullopt for a broken escape or a result
// that is not UTF-8.
std::optional<std::string> decode_path_param(std::string_view raw);

class Router {
public:
    // `fallback` answers GET and HEAD on any path no row claims.
    Router(std::vector<Route> routes, Handler fallback);

    struct Match {
        enum class Kind {
            Route,        // `route` answers, with `params`
            WrongMethod,  // the path is known, the method is not: 405 with `allow`
            Fallback,     // no row has this path; GET and HEAD go to the fallback, the rest get 405
            BadParam,     // a parameter does not decode: 400 "Invalid URL…"
        };
        Kind kind = Kind::Fallback;
        const Route* route = nullptr;
        std::vector<std::string> params;
        std::string allow;  // WrongMethod: the path's methods, "GET, HEAD, PUT"
    };

    // `path` is the raw target without its query. HEAD matches the GET rows.
    Match match(Method method, std::string_view path) const;

    const Handler& fallback() const { return fallback_; }

private:
    struct Segment {
        enum class Kind { Literal, Param, Rest } kind;
        std::string text;
    };
    struct Pattern {
        std::vector<Segment> segments;
        std::vector<const Route*> routes;  // every row of this pattern, in table order
    };
    static Pattern compile(const std::string& pattern);
    // The raw parameters when `path` fits, else false.
    static bool fits(const Pattern& pattern, std::string_view path, std::vector<std::string_view>& raw);

    std::vector<Route> routes_;
    std::vector<Pattern> patterns_;  // most specific first
    Handler fallback_;
};

}  // namespace kivo::http
