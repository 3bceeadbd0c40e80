#include "http/frame.hpp"

#include <algorithm>
#include <cctype>

#include "http/body.hpp"

namespace kivo::http {

namespace {

std::string_view reason(unsigned status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 422: return "Unprocessable Entity";
        case 428: return "Precondition Required";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "Unknown";
    }
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// An answer of the frame; `passed` when the guard let the request through.
Plan answer(const RequestHead& head, Response response, bool passed) {
    if (passed) add_security_headers(response);
    // The body was not read: what follows the head is not a next request.
    if (head.has_body()) response.close = true;
    Plan plan;
    plan.answer = std::move(response);
    return plan;
}

// A head whose body's end cannot be told for sure: whatever follows it, body
// or not, is never read as the next request.
Plan refuse_framing(std::string message) {
    auto response = text(400, std::move(message));
    response.close = true;
    Plan plan;
    plan.answer = std::move(response);
    return plan;
}

}  // namespace

Plan plan_request(const Router& router, const GuardConfig& guard_config, const RequestHead& head) {
    // Only the origin form ("/path?query"): an absolute or authority target
    // names a host the guard's rules are not about.
    if (!head.target.starts_with('/')) return answer(head, text(400, "Invalid request target"), false);
    // A coding other than chunked leaves the body's end unknown; reading on
    // would take it for the next request.
    if (find_header(head.headers, "transfer-encoding") && !head.chunked)
        return refuse_framing("Unsupported transfer encoding");

    // One length, stated once: two could be read two ways by two parsers.
    auto lengths = std::count_if(head.headers.begin(), head.headers.end(),
                                 [](const Header& h) { return h.name == "content-length"; });
    const auto* length = find_header(head.headers, "content-length");
    if (lengths > 1 || (length && length->find(',') != std::string::npos)) return refuse_framing("Invalid content length");

    std::string_view target(head.target);
    auto question = target.find('?');
    std::string_view path = target.substr(0, question);
    std::string_view query = question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

    if (auto refused = guard(guard_config, head.method, path, head.headers))
        return answer(head, std::move(*refused), false);

    auto match = router.match(head.method, path);
    Plan plan;
    switch (match.kind) {
        case Router::Match::Kind::WrongMethod: {
            auto r = empty(405);
            r.headers.push_back({"allow", match.allow});
            return answer(head, std::move(r), true);
        }
        case Router::Match::Kind::BadParam:
            return answer(head, text(400, "Invalid URL: a path parameter is not valid percent-encoded UTF-8"), true);
        case Router::Match::Kind::Fallback:
            if (head.method != Method::Get && head.method != Method::Head) {
                auto r = empty(405);
                r.headers.push_back({"allow", "GET, HEAD"});
                return answer(head, std::move(r), true);
            }
            break;
        case Router::Match::Kind::Route:
            plan.route = match.route;
            plan.params = std::move(match.params);
            plan.body = match.route->body;
            plan.limit = match.route->limit;
            break;
    }

    if (plan.body == Body::Json) {
        const auto* type = find_header(head.headers, "content-type");
        if (!type || !is_json_media_type(*type)) return answer(head, unsupported_media_type(), true);
    }
    if (plan.body != Body::None) {
        if (head.content_length && *head.content_length > plan.limit) return answer(head, body_too_large(), true);
        const auto* expect = find_header(head.headers, "expect");
        plan.send_continue = expect && iequals(*expect, "100-continue") && head.has_body();
    }
    plan.path = std::string(path);
    plan.query = std::string(query);
    return plan;
}

Call make_call(const RequestHead& head, Plan& plan, std::string body) {
    Call call;
    call.method = head.method;
    call.path = std::move(plan.path);
    call.query = std::move(plan.query);
    call.params = std::move(plan.params);
    call.headers = head.headers;
    if (plan.body == Body::Json)
        call.json = read_json_body(body);
    else if (plan.body == Body::Raw)
        call.body = std::move(body);
    return call;
}

std::string serialize_head(const Response& response) {
    std::string out;
    out.reserve(256);
    out += "HTTP/1.1 ";
    out += std::to_string(response.status);
    out += ' ';
    out += reason(response.status);
    out += "\r\n";
    for (const auto& h : response.headers) {
        out += h.name;
        out += ": ";
        out += h.value;
        out += "\r\n";
    }
    out += "content-length: ";
    out += std::to_string(response.payload().size());
    out += "\r\n";
    if (response.close) out += "connection: close\r\n";
    out += "\r\n";
    return out;
}

}  // namespace kivo::http
