#pragma once
// The frame's decisions about one request, free of I/O: once the head is
// read, whether to answer at once (a malformed target, the guard, an unknown
// method, an unwanted or oversized body) or which route runs and what of the
// body to read first; and how an answer goes on the wire. The server only
// carries these out.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/guard.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace kivo::http {

struct Plan {
    // Set: send this and run no route. Its `close` is set when the body
    // that follows the head is not going to be read.
    std::optional<Response> answer;

    // Otherwise the route (null: the fallback) with its decoded parameters,
    // and what to read of the body before it runs.
    const Route* route = nullptr;
    std::vector<std::string> params;
    std::string path;   // raw target without its query
    std::string query;  // raw, without the "?"
    Body body = Body::None;
    std::size_t limit = 0;
    // The client waits for "100 Continue" before it sends the body.
    bool send_continue = false;
};

Plan plan_request(const Router& router, const GuardConfig& guard_config, const RequestHead& head);

// The call for the route once the body the plan asked for has been read.
// Throws the body reader's Refusal for a JSON body that cannot be read.
Call make_call(const RequestHead& head, Plan& plan, std::string body);

// The head of an answer on the wire: status line, the response's headers,
// "content-length" of its payload (also for HEAD, which gets no payload)
// and "connection: close" when the connection ends after it.
std::string serialize_head(const Response& response);

inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace kivo::http
