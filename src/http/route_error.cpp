#include "http/route_error.hpp"

namespace kivo::http {

namespace {

unsigned status_of(RouteError::Kind kind) {
    using Kind = RouteError::Kind;
    switch (kind) {
        case Kind::BadRequest: return 400;
        case Kind::NotFound: return 404;
        case Kind::Conflict: return 409;
        case Kind::InternalError: return 500;
        case Kind::Unavailable: return 503;
    }
    return 500;
}

}  // namespace

Response reply_to(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const RouteError& refused) {
        unsigned status = status_of(refused.kind());
        if (refused.message().empty()) return empty(status);
        Json body = refused.extra();
        body["error"] = refused.message();
        return json(status, body);
    } catch (const Refusal& refused) {
        return refused.response();
    }
}

runtime::Awaitable<Response> answer(runtime::Awaitable<Response> route) {
    std::exception_ptr failure;
    try {
        co_return co_await std::move(route);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return reply_to(failure);
}

}  // namespace kivo::http
