#pragma once
// The web server's one mapping from a route's failure to its reply
// (http/route_error.hpp), by the names the daemon's routes use.

#include "http/route_error.hpp"

namespace kivo::daemon::http {

using ::kivo::http::answer;
using ::kivo::http::BadRequest;
using ::kivo::http::Conflict;
using ::kivo::http::InternalError;
using ::kivo::http::NotFound;
using ::kivo::http::refuse_errors;
using ::kivo::http::refuse_failures;
using ::kivo::http::reply_to;
using ::kivo::http::RouteError;
using ::kivo::http::Unavailable;

}  // namespace kivo::daemon::http
